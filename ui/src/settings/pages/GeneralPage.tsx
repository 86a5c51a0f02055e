// The general page: appearance, language, the account's polish settings, translation language,
// paste, result display, start-up, the onboarding replay, and the audio section with the
// microphone choice and its test.

import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { uiText } from '../../i18n/uiText.ts';
import { TargetLanguageTrigger, useTargetLanguageOptions } from '../../languages/LanguagePicker.tsx';
import type { LoginState } from '../../records/accountScope.ts';
import wallpaper from '../../assets/wallpaper.png';
import { shownMicrophone } from '../rules.ts';
import type { SettingsPorts } from '../ports.ts';
import { MicTestButton } from '../../micTest/MicTestDialog.tsx';
import type { DeviceView } from './views.ts';
import { Card, change, ErrorLine, Row, Switch, type PageContext } from './parts.tsx';
import { CopyIcon } from '../../shell/CopyIcon.tsx';

export function GeneralPage({ context, login, ports, devices }: { context: PageContext; login: LoginState; ports: SettingsPorts; devices: DeviceView }) {
  const { api, say, settings, language } = context;
  const polish = ports.useAccountPolish({
    api,
    login,
    service: {
      testModeEnabled: settings.testModeEnabled === true,
      realtimeServerBaseUrl: String(settings.realtimeServerBaseUrl ?? ''),
      realtimeWebsocketUrl: String(settings.realtimeWebsocketUrl ?? ''),
    },
    active: true,
  });
  const options = useTargetLanguageOptions(api, settings.targetLanguage, settings);
  const config = polish.view.config;

  const replay = () => {
    ports.broadcastOnboardingReplay();
    api.hideSettingsWindow().catch(() => console.warn('[onboarding] failed to hide settings window'));
  };

  return (
    <div className="settingsPage" data-page="general">
      <h2 className="settingsPageTitle">{say('常规', 'General')}</h2>
      <Card title={say('常规设置', 'General settings')}>
        <Row title={say('皮肤主题', 'Appearance')}>
          <div role="radiogroup" aria-label={say('皮肤主题', 'Appearance')} className="settingsRadios">
            {(
              [
                ['system', '跟随系统', 'System'],
                ['light', '浅色', 'Light'],
                ['dark', '深色', 'Dark'],
              ] as const
            ).map(([value, zh, en]) => (
              <label key={value} className="settingsRadio">
                <input type="radio" name="theme" value={value} checked={settings.theme === value} onChange={() => change(context, { theme: value })} />
                {say(zh, en)}
              </label>
            ))}
          </div>
        </Row>
        <Row title={say('系统语言', 'Language')}>
          <select aria-label={say('系统语言', 'Language')} value={language} onChange={(event) => change(context, { uiLanguage: event.target.value })}>
            <option value="zh">中文</option>
            <option value="en">English</option>
          </select>
        </Row>
        <Row title={say('智能润色', 'Smart polishing')}>
          <PolishHelp say={say} />
          <Switch
            label={say('智能润色', 'Smart polishing')}
            checked={config?.smartPolishEnabled === true}
            disabled={config === null}
            onChange={(next) => polish.update({ smartPolishEnabled: next })}
          />
        </Row>
        <Row title={say('翻译语种', 'Translation language')}>
          <TargetLanguageTrigger
            api={api}
            value={settings.targetLanguage}
            options={options}
            onChange={(code) => change(context, { targetLanguage: code })}
            label={say('翻译语种', 'Translation language')}
            surface="settings"
          />
        </Row>
        <Row title={say('自动粘贴', 'Auto paste')}>
          <Switch label={say('自动粘贴', 'Auto paste')} checked={settings.autoPaste === true} onChange={(next) => change(context, { autoPaste: next })} />
        </Row>
        <Row title={say('标点展示', 'Punctuation')}>
          <select
            className="settingsWideMenu"
            aria-label={say('标点展示', 'Punctuation')}
            disabled={config === null}
            value={config?.removeTrailingPeriod === true ? 'omit' : 'smart'}
            onChange={(event) => polish.update({ removeTrailingPeriod: event.target.value === 'omit' })}
          >
            <option value="smart">{say('智能标点', 'Smart punctuation')}</option>
            <option value="omit">{say('省略句末句号', 'Omit final period')}</option>
          </select>
        </Row>
        {polish.view.error === 'save' ? (
          <ErrorLine text={say('润色设置未能保存，已保留此前设置，请重试。', 'Polish settings weren’t saved. Previous settings are retained. Try again.')}>
            <button type="button" disabled={polish.view.busy} onClick={() => polish.reload()}>
              {say('重新读取', 'Reload')}
            </button>
          </ErrorLine>
        ) : null}
        <Row title={say('识别结果展示', 'Result display')}>
          <ResultDisplayChooser context={context} />
        </Row>
        <Row title={say('开机自启动', 'Launch at startup')}>
          <Switch
            label={say('开机自启动', 'Launch at startup')}
            checked={settings.launchAtStartup === true}
            onChange={(next) => change(context, { launchAtStartup: next })}
          />
        </Row>
        <Row
          title={say('开机启动时不显示主窗口', 'Hide main window at startup')}
          description={say('开机后在托盘运行，可通过托盘打开主窗口', 'Run in the tray at startup; open the main window from the tray')}
        >
          <Switch
            label={say('开机启动时不显示主窗口', 'Hide main window at startup')}
            checked={settings.hideMainWindowOnStartup === true}
            disabled={settings.launchAtStartup !== true}
            onChange={(next) => change(context, { hideMainWindowOnStartup: next })}
          />
        </Row>
        <Row title={say('新手引导', 'Onboarding')} description={say('重新查看权限、快捷键和翻译练习', 'Review permissions, shortcuts, and translation practice')}>
          <button type="button" onClick={replay}>
            {say('重新查看', 'View again')}
          </button>
        </Row>
      </Card>
      <AudioSection context={context} devices={devices} />
    </div>
  );
}

function AudioSection({ context, devices }: { context: PageContext; devices: DeviceView }) {
  const { say, settings } = context;
  const fallback = devices.devices.find((device) => device.isDefault === true);
  const shown = shownMicrophone(devices.devices, settings.microphoneDeviceId);
  const stored = String(settings.microphoneDeviceId ?? 'auto');
  return (
    <>
      <div className="settingsSectionHeading">
        <h3>{say('音频', 'Audio')}</h3>
        <button
          type="button"
          className={`settingsRefresh${devices.loading ? ' spinning' : ''}`}
          aria-label={say('刷新麦克风列表', 'Refresh microphone list')}
          disabled={devices.loading}
          onClick={devices.reload}
        >
          ↻
        </button>
      </div>
      <Card title={say('音频设置', 'Audio settings')}>
        <Row title={say('麦克风', 'Microphone')}>
          <select
            className="settingsMicrophoneMenu"
            aria-label={say('麦克风', 'Microphone')}
            disabled={devices.loading}
            value={shown}
            onChange={(event) => change(context, { microphoneDeviceId: event.target.value })}
          >
            <option value="auto">
              {fallback !== undefined ? `${say('系统默认（', 'System default (')}${fallback.name}${say('）', ')')}` : say('系统默认', 'System default')}
            </option>
            {devices.devices.map((device) => (
              <option key={device.id} value={device.id}>
                {device.name}
                {device.isDefault === true ? say('（系统默认）', ' (System default)') : ''}
              </option>
            ))}
          </select>
          <MicTestButton key={stored} api={context.api} language={context.language} disabled={devices.loading} />
        </Row>
        <ErrorLine text={devices.error} />
        <Row title={say('交互声音', 'Interaction sounds')} description={say('为开始、停止等关键操作播放声音。', 'Play sounds for key actions such as starting and stopping.')}>
          <Switch
            label={say('交互声音', 'Interaction sounds')}
            checked={settings.interactionSounds === true}
            onChange={(next) => change(context, { interactionSounds: next })}
          />
        </Row>
        <Row title={say('语音输入时静音', 'Mute audio while dictating')} description={say('在语音输入时自动静音其他活动音频。', 'Automatically mute other active audio during voice input.')}>
          <Switch
            label={say('语音输入时静音', 'Mute audio while dictating')}
            checked={settings.muteOtherAudioDuringInput === true}
            onChange={(next) => change(context, { muteOtherAudioDuringInput: next })}
          />
        </Row>
      </Card>
    </>
  );
}

function ResultDisplayChooser({ context }: { context: PageContext }) {
  const { say, settings, language } = context;
  const dictation = settings.showDictationResult === true;
  const translation = settings.showTranslationResult === true;
  const choices = [
    { id: 'none', label: say('不展示', "Don't show"), pressed: !dictation && !translation, patch: { showDictationResult: false, showTranslationResult: false } },
    { id: 'dictation', label: say('口述结果', 'Dictation'), pressed: dictation, patch: { showDictationResult: !dictation } },
    { id: 'translation', label: say('翻译结果', 'Translation'), pressed: translation, patch: { showTranslationResult: !translation } },
  ];
  return (
    <div className="resultDisplayChooser">
      {choices.map((choice) => (
        <button key={choice.id} type="button" className="resultDisplayChoice" aria-pressed={choice.pressed} onClick={() => change(context, choice.patch)}>
          <span className="resultDisplayPicture" style={{ backgroundImage: `url(${wallpaper})` }} aria-hidden="true">
            {choice.id !== 'none' ? (
              <span className="resultDisplayPanel">
                <strong>{choice.id === 'dictation' ? say('本次识别内容', 'Dictation result') : say('本次翻译内容', 'Translation result')}</strong>
                <span>{choice.id === 'dictation' ? say('刚才会议结论是什么？', 'What did we agree on?') : 'Can you translate what I say into English?'}</span>
              </span>
            ) : null}
            <span className="resultDisplayIsland">
              {choice.id === 'none' ? (
                <>
                  <span className="resultDisplayWave">
                    {[0, 1, 2, 3, 4].map((bar) => (
                      <i key={bar} />
                    ))}
                  </span>
                  {uiText('App.speak_now', {}, language)}
                </>
              ) : (
                <>
                  <CopyIcon className="resultDisplayIcon" />
                  {uiText('App.click_to_copy', {}, language)}
                </>
              )}
            </span>
          </span>
          {choice.label}
        </button>
      ))}
    </div>
  );
}

// The help tooltip of smart polishing: opens on hover or focus, closes 100 ms after the pointer
// leaves unless the button keeps the focus, at once on Escape.
function PolishHelp({ say }: { say: PageContext['say'] }) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<{ left: number; top: number; width: number } | null>(null);
  const button = useRef<HTMLButtonElement | null>(null);
  const tip = useRef<HTMLDivElement | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const close = () => {
    clearTimeout(timer.current);
    setOpen(false);
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  useLayoutEffect(() => {
    if (!open) return undefined;
    const position = () => {
      const anchor = button.current?.getBoundingClientRect();
      if (anchor === undefined || tip.current === null) return;
      const width = Math.min(260, window.innerWidth - 24);
      // Measured at the width it is given: its height decides above or below.
      tip.current.style.width = `${width}px`;
      const height = tip.current.offsetHeight;
      const below = anchor.bottom + 8;
      const top = below + height <= window.innerHeight - 12 ? below : Math.max(12, anchor.top - 8 - height);
      const left = Math.min(Math.max(12, anchor.left), window.innerWidth - width - 12);
      setPlace({ left, top, width });
    };
    position();
    window.addEventListener('resize', position);
    window.addEventListener('scroll', position, true);
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && close();
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('resize', position);
      window.removeEventListener('scroll', position, true);
      window.removeEventListener('keydown', onKey);
      setPlace(null);
    };
  }, [open]);
  return (
    <>
      <button
        ref={button}
        type="button"
        className="settingsHelp"
        aria-label={say('智能润色说明', 'About smart polish')}
        onPointerEnter={() => {
          clearTimeout(timer.current);
          setOpen(true);
        }}
        onPointerLeave={() => {
          clearTimeout(timer.current);
          timer.current = setTimeout(() => {
            if (document.activeElement !== button.current) setOpen(false);
          }, 100);
        }}
        onFocus={() => setOpen(true)}
        onBlur={close}
      >
        ?
      </button>
      {open ? (
        <div
          ref={tip}
          role="tooltip"
          className="settingsTooltip"
          // Fixed from its first frame: laid out in the row, the hidden tip pushed the button aside
          // while the button was being measured.
          style={place === null ? { position: 'fixed', left: 0, top: 0, visibility: 'hidden' } : { position: 'fixed', left: place.left, top: place.top, width: place.width }}
        >
          <strong>{say('让表达更自然，越用越懂你', 'More natural expression, tailored to you')}</strong>
          <p>
            {say(
              '开启后，自动优化口述内容的措辞与语句，在保留原意的同时，让表达更清晰、流畅。用得越多，越贴合你的表达习惯。',
              'When enabled, automatically refines the wording and sentences of your dictation while preserving your meaning, making your expression clearer and smoother. The more you use it, the better it adapts to your style.',
            )}
          </p>
        </div>
      ) : null}
    </>
  );
}
