// The search-and-choose list of translation targets (the picker window and the in-page panel
// share it), the trigger that opens it, and the options hook every trigger reads.

import { useEffect, useId, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { isShellPresent } from '../bridge.ts';
import { traceWarn } from '../diagnostics/trace.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import {
  fetchTargetLanguagesDirectly,
  loadTargetLanguageOptions,
  pickerSections,
  readCache,
  requestScope,
  withCurrentLanguage,
  type ServiceSettings,
  type TargetLanguageOption,
} from './targetLanguages.ts';

const storage = () => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
};

const prefersReducedMotion = () => typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

export function LanguagePickerPanel({
  options,
  value,
  onChoose,
  searchRef,
}: {
  options: readonly TargetLanguageOption[];
  value: string;
  onChoose(code: string): void;
  searchRef?: React.Ref<HTMLInputElement>;
}) {
  const [query, setQuery] = useState('');
  const [letter, setLetter] = useState<string | null>(null);
  const list = useRef<HTMLDivElement | null>(null);
  const id = useId();
  useEffect(() => {
    setQuery('');
    setLetter(null);
  }, [value]);
  const sections = useMemo(() => pickerSections(options, query), [options, query]);
  const searching = query.trim() !== '';
  const jump = (target: string) => {
    setLetter(target);
    const container = list.current;
    const group = container?.querySelector<HTMLElement>(`[data-letter="${CSS.escape(target)}"]`);
    if (container && group) {
      const top = group.offsetTop - container.offsetTop - 8;
      container.scrollTo({ top, behavior: prefersReducedMotion() ? 'auto' : 'smooth' });
    }
  };
  const option = (entry: (typeof sections.common)[number]) => (
    <button key={entry.value} type="button" className="languageOption" data-value={entry.value} aria-pressed={entry.value === value} onClick={() => onChoose(entry.value)}>
      <span className="languageOptionNative">{entry.nativeName}</span>
      <span className="languageOptionLabel">{entry.label}</span>
      {entry.value === value ? (
        <span className="languageOptionCheck" aria-hidden="true">
          ✓
        </span>
      ) : null}
    </button>
  );
  return (
    <div className="languagePickerPanel" role="dialog" aria-label="选择翻译目标语种">
      <input
        ref={searchRef}
        className="languagePickerSearch"
        type="search"
        placeholder="搜索语种"
        aria-label="搜索语种"
        value={query}
        onChange={(event) => setQuery(event.target.value)}
      />
      <div className="languagePickerList" ref={list}>
        {!searching && sections.common.length > 0 ? (
          <section className="languagePickerSection" aria-labelledby={`${id}-common`}>
            <h3 id={`${id}-common`}>常用语言</h3>
            {sections.common.map(option)}
          </section>
        ) : null}
        <section className="languagePickerSection" aria-label="所有语言">
          {searching ? null : <h3>所有语言</h3>}
          {sections.groups.length === 0 ? <p className="languagePickerEmpty">没有匹配的语种</p> : null}
          {sections.groups.map((group) => (
            <div key={group.letter} className="languagePickerGroup" data-letter={group.letter}>
              <h4>{group.letter}</h4>
              <div role="list" aria-label={`${group.letter} 组语种`}>
                {group.options.map((entry) => (
                  <div role="listitem" key={entry.value}>
                    {option(entry)}
                  </div>
                ))}
              </div>
            </div>
          ))}
        </section>
      </div>
      {!searching && sections.groups.length > 1 ? (
        <nav className="languagePickerIndex" aria-label="语种首字母索引">
          {sections.groups.map((group) => (
            <button key={group.letter} type="button" aria-current={letter === group.letter ? 'true' : undefined} onClick={() => jump(group.letter)}>
              {group.letter}
            </button>
          ))}
        </nav>
      ) : null}
    </div>
  );
}

// Options of the current scope: the cache at once, then the fetch's answer for that scope.
// `enabled` false holds off the fetch (the recorder asks only while it translates).
export function useTargetLanguageOptions(
  api: VelmoraFacade,
  targetLanguage: string,
  settings: ServiceSettings,
  enabled = true,
): TargetLanguageOption[] {
  const scope = requestScope(settings);
  const [held, setHeld] = useState<{ scope: string; options: TargetLanguageOption[] } | null>(null);
  useEffect(() => {
    if (!enabled) return undefined;
    let alive = true;
    const shell = isShellPresent();
    loadTargetLanguageOptions(
      {
        storage,
        now: () => Date.now(),
        fetchAnswer: (target) =>
          shell ? api.getTargetLanguages({ errorMode: 'silent' }) : fetchTargetLanguagesDirectly(target.endpoint),
      },
      scope,
    ).then(
      (options) => alive && setHeld({ scope: scope.key, options }),
      (error: unknown) => traceWarn('target-languages', '[target-languages] failed to refresh options', { errorMessage: String(error) }),
    );
    return () => {
      alive = false;
    };
    // The scope's key names everything the fetch depends on.
  }, [api, scope.key, enabled]);
  const options = held?.scope === scope.key ? held.options : (readCache(storage, scope)?.options ?? []);
  return useMemo(() => withCurrentLanguage(options, targetLanguage), [options, targetLanguage]);
}

export type TriggerSurface = 'home' | 'onboarding' | 'settings' | 'recorder';

export function TargetLanguageTrigger(props: {
  api: VelmoraFacade;
  value: string;
  options: readonly TargetLanguageOption[];
  onChange(code: string): void;
  label: string;
  surface: TriggerSurface;
  preferInPagePanel?: boolean;
  disabled?: boolean;
  className?: string;
}) {
  const { api, value, options, onChange } = props;
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<{ left: number; top: number; height: number } | null>(null);
  const trigger = useRef<HTMLButtonElement | null>(null);
  const panel = useRef<HTMLDivElement | null>(null);
  const search = useRef<HTMLInputElement | null>(null);
  const shell = isShellPresent();
  const current = options.find((option) => option.value === value);
  const disabled = props.disabled === true || current === undefined;
  const change = useRef(onChange);
  change.current = onChange;

  useEffect(() => {
    if (!shell) return undefined;
    return api.onTargetLanguageSelected((code) => {
      try {
        change.current(code);
      } catch (error) {
        traceWarn('language-picker', '[language-picker] failed to apply selected language', { errorMessage: String(error) });
      }
    });
  }, [api, shell]);

  useLayoutEffect(() => {
    if (!open || trigger.current === null) return;
    const box = trigger.current.getBoundingClientRect();
    const height = Math.min(490, window.innerHeight - 16);
    const left = Math.min(Math.max(8, box.left + box.width / 2 - 225), window.innerWidth - 8 - 450);
    const top = Math.min(Math.max(8, box.bottom + 8), window.innerHeight - 8 - height);
    setPlace({ left, top, height });
    const focus = setTimeout(() => search.current?.focus(), 0);
    return () => clearTimeout(focus);
  }, [open]);

  useEffect(() => {
    if (!open) return undefined;
    const inside = (target: EventTarget | null) => target instanceof Node && (trigger.current?.contains(target) || panel.current?.contains(target));
    const close = () => setOpen(false);
    const press = (event: Event) => !inside(event.target) && close();
    const key = (event: KeyboardEvent) => event.key === 'Escape' && close();
    document.addEventListener('pointerdown', press, true);
    document.addEventListener('focusin', press, true);
    document.addEventListener('keydown', key, true);
    window.addEventListener('blur', close);
    return () => {
      document.removeEventListener('pointerdown', press, true);
      document.removeEventListener('focusin', press, true);
      document.removeEventListener('keydown', key, true);
      window.removeEventListener('blur', close);
    };
  }, [open]);

  const press = () => {
    if (disabled) return;
    if (!shell || props.preferInPagePanel === true) {
      setOpen((state) => !state);
      return;
    }
    const box = trigger.current?.getBoundingClientRect();
    void api
      .openLanguagePicker({ x: box?.left ?? 0, y: box?.top ?? 0, width: box?.width ?? 0, height: box?.height ?? 0, targetLanguage: value, surface: props.surface })
      .catch((error: unknown) => traceWarn('language-picker', '[language-picker] failed to open picker', { errorMessage: String(error) }));
  };

  const chevron = props.surface === 'recorder' ? 11 : 14;
  return (
    <>
      <button
        ref={trigger}
        type="button"
        className={`targetLanguageTrigger ${props.surface}${props.className ? ` ${props.className}` : ''}`}
        aria-label={props.label}
        aria-expanded={open}
        disabled={disabled}
        onClick={press}
      >
        <span>{current?.label ?? value}</span>
        <svg width={chevron} height={chevron} viewBox="0 0 16 16" aria-hidden="true">
          <path d="M4 6l4 4 4-4" fill="none" stroke="currentColor" strokeWidth="1.6" />
        </svg>
      </button>
      {open && place !== null ? (
        <div ref={panel} className="languagePickerPopover" style={{ position: 'fixed', left: place.left, top: place.top, width: 450, height: place.height }}>
          <LanguagePickerPanel
            options={options}
            value={value}
            searchRef={search}
            onChoose={(code) => {
              setOpen(false);
              onChange(code);
            }}
          />
        </div>
      ) : null}
    </>
  );
}
