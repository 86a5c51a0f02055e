// The hotkeys page: the dictate and translate fields (the ask shortcut has no row here). Each
// field sees the bindings of all three modes so it can refuse a shortcut another mode uses.

import { ShortcutField } from '../../shortcuts/ShortcutField.tsx';
import type { ShortcutLists } from '../../shortcuts/keyNames.ts';
import type { Settings } from '../../records/defaults.ts';
import { Card, Row, type PageContext } from './parts.tsx';

const MAX_BINDINGS = 3;

export function currentBindings(settings: Settings): ShortcutLists {
  const of = (list: unknown, single: unknown) =>
    (Array.isArray(list) && list.length > 0 ? (list as string[]) : [String(single)]).slice(0, MAX_BINDINGS);
  return {
    polishHotkey: of(settings.polishHotkeys, settings.polishHotkey),
    translateHotkey: of(settings.translateHotkeys, settings.translateHotkey),
    askHotkey: of(settings.askHotkeys, settings.askHotkey),
  };
}

const ROWS = [
  { field: 'polishHotkey', list: 'polishHotkeys', title: ['语音润色快捷键', 'Voice polish hotkeys'], description: ['LLM 整理 ASR 原文', 'Polish the ASR transcript with the LLM'] },
  { field: 'translateHotkey', list: 'translateHotkeys', title: ['翻译快捷键', 'Translate hotkeys'], description: ['说话后翻译成目标语言', 'Translate speech into the target language'] },
] as const;

export function ShortcutsPage({ context }: { context: PageContext }) {
  const { api, say, settings, platform, language } = context;
  const bindings = currentBindings(settings);
  return (
    <div className="settingsPage" data-page="shortcuts">
      <h2 className="settingsPageTitle">{say('快捷键', 'Hotkeys')}</h2>
      <Card title={say('快捷键设置', 'Hotkey settings')}>
        {platform === 'win32' ? <p className="settingsHint">{say('支持键盘快捷键、鼠标中键或侧键。', 'Use a keyboard shortcut, middle click, or side button.')}</p> : null}
        {ROWS.map((row) => (
          <Row key={row.field} title={say(row.title[0], row.title[1])} description={say(row.description[0], row.description[1])}>
            <ShortcutField
              api={api}
              field={row.field}
              values={bindings[row.field]}
              bindings={bindings}
              platform={platform}
              language={language}
              save={(list) => context.save({ ...settings, [row.list]: list, [row.field]: list[0] } as Settings)}
            />
          </Row>
        ))}
      </Card>
    </div>
  );
}
