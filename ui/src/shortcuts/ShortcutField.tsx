// The control that records, replaces and removes the shortcuts of one mode. Keys typed into
// the page are read here; on Windows the input helper reports what the page cannot see
// (mouse buttons, modifiers alone) through the host's capture mode.

import { useEffect, useRef, useState } from 'react';
import { traceWarn } from '../diagnostics/trace.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import type { Platform } from '../platform/platform.ts';
import {
  bindingKeycaps,
  canonicalBinding,
  conflictingField,
  heldModifierCode,
  isModifierKey,
  isReservedBinding,
  isSupportedBinding,
  keyChord,
  mainKeyOfCode,
  modifierChord,
  recordedKeyEvent,
  type RecordedKeyEvent,
  type ShortcutField as Field,
  type ShortcutLists,
} from './keyNames.ts';

const MAX_BINDINGS = 3;

const tr = (language: string, zh: string, en: string) => (language === 'en' ? en : zh);

function modeName(field: Field, language: string): string {
  if (field === 'polishHotkey') return tr(language, '语音润色', 'Voice polish');
  if (field === 'translateHotkey') return tr(language, '翻译', 'Translate');
  return tr(language, '问答', 'Ask');
}

function fnDialogModeName(field: Field, language: string): string {
  if (field === 'polishHotkey') return tr(language, '口述', 'Dictation');
  return modeName(field, language);
}

// The first reason a candidate cannot be saved, or null.
export function candidateProblem(
  binding: string,
  field: Field,
  lists: ShortcutLists,
  platform: Platform,
  index: number,
  language: string,
): string | null {
  if (!isSupportedBinding(binding, platform)) return tr(language, '暂不支持这个快捷键，请换一个', 'This shortcut is not supported. Choose another one.');
  if (isReservedBinding(binding, platform)) return tr(language, '此快捷键已被系统占用，请换一个', 'This shortcut is reserved by the system. Choose another one.');
  const conflict = conflictingField(binding, field, lists, platform, index);
  if (conflict === field) return tr(language, '此快捷键已经添加过了', 'This shortcut has already been added.');
  if (conflict !== null) {
    const name = modeName(conflict, language);
    return language === 'en' ? `Already used by ${name}. Choose another shortcut.` : `此快捷键已被“${name}”占用，请换一个`;
  }
  return null;
}

// The field's marks, drawn in the text colour at the text's size: the interface's fonts have no
// glyphs for them.
function RerecordIcon() {
  return (
    <svg className="hotkeyIcon hotkeyRerecordIcon" width="1em" height="1em" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M13 8a5 5 0 1 1-1.5-3.6" />
      <path d="M12 1.8v3h-3" />
    </svg>
  );
}

function KeyboardIcon() {
  return (
    <svg className="hotkeyIcon hotkeyKeyboardIcon" width="1em" height="1em" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.3" strokeLinecap="round" aria-hidden="true">
      <rect x="1.5" y="3.5" width="13" height="9" rx="1.5" />
      <path d="M4 6.5h.01M6.5 6.5h.01M9 6.5h.01M11.5 6.5h.01M4.5 9.5h7" />
    </svg>
  );
}

function AlertIcon() {
  return (
    <svg className="hotkeyIcon hotkeyAlertIcon" width="1em" height="1em" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" aria-hidden="true">
      <circle cx="8" cy="8" r="6.3" />
      <path d="M8 4.8v3.6M8 11h.01" />
    </svg>
  );
}

export interface ShortcutFieldProps {
  api: Pick<VelmoraFacade, 'setHotkeyCaptureMode' | 'onShortcutCaptured'>;
  field: Field;
  values: readonly string[];
  bindings: ShortcutLists;
  platform: Platform;
  language: string;
  save(list: string[]): Promise<unknown>;
}

export function ShortcutField(props: ShortcutFieldProps) {
  const { api, field, values, bindings, platform, language } = props;
  const [index, setIndex] = useState<number | null>(null);
  const [captured, setCaptured] = useState('');
  const [message, setMessage] = useState('');
  const [saving, setSaving] = useState(false);
  const [pendingFn, setPendingFn] = useState<string | null>(null);
  const held = useRef(new Set<string>());
  const captureActive = useRef(false);
  const busy = useRef(false);
  const recorder = useRef<HTMLButtonElement | null>(null);
  const recording = index !== null;

  const setCapture = (active: boolean, failurePhase: string) => {
    captureActive.current = active;
    return api.setHotkeyCaptureMode(active).catch((error: unknown) => {
      traceWarn('hotkey', failurePhase, { errorMessage: String(error) });
      throw error;
    });
  };

  const stop = () => {
    const wasActive = captureActive.current;
    setIndex(null);
    setCaptured('');
    setPendingFn(null);
    held.current.clear();
    captureActive.current = false;
    if (wasActive) void api.setHotkeyCaptureMode(false).catch((error: unknown) => traceWarn('hotkey', '[hotkey] failed to leave capture mode', { errorMessage: String(error) }));
  };

  const startRecording = (at: number) => {
    if (busy.current) return;
    if (at >= values.length && values.length >= MAX_BINDINGS) {
      setMessage(tr(language, '每个功能最多设置 3 个快捷键', 'Set up to 3 shortcuts for each feature.'));
      return;
    }
    setMessage('');
    setCaptured('');
    setPendingFn(null);
    held.current.clear();
    // The field records at once: keys typed into the page need no host, and a refused switch
    // only costs the host's captures (mouse buttons, modifier-only shortcuts), which the
    // message asks the user to start again for.
    setIndex(at);
    requestAnimationFrame(() => recorder.current?.focus());
    setCapture(true, '[hotkey] failed to enter capture mode').catch(() => {
      captureActive.current = false;
      setMessage(tr(language, '无法开始录制快捷键，请重试。', 'Could not start shortcut recording. Try again.'));
    });
  };

  const saveCandidate = async (binding: string, at: number) => {
    busy.current = true;
    setSaving(true);
    const next = [...values];
    if (at < next.length) next[at] = binding;
    else next.push(binding);
    try {
      await props.save(next);
      setMessage('');
      stop();
    } catch (error) {
      traceWarn('hotkey', '[hotkey] failed to save custom shortcut', { errorMessage: String(error) });
      setMessage(tr(language, '快捷键保存失败，请重试。', 'Could not save the shortcut. Try again.'));
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };

  const accept = (binding: string) => {
    if (busy.current || index === null) return;
    const problem = candidateProblem(binding, field, bindings, platform, index, language);
    if (problem !== null) {
      setMessage(problem);
      return;
    }
    if (platform === 'darwin' && canonicalBinding(binding, platform) === 'Fn') {
      captureActive.current = false;
      void api.setHotkeyCaptureMode(false).catch((error: unknown) => traceWarn('hotkey', '[hotkey] failed to pause capture for Fn confirmation', { errorMessage: String(error) }));
      setPendingFn(binding);
      return;
    }
    void saveCandidate(binding, index);
  };

  // Renewed with the index and the lists, so a capture is checked against what is current.
  const acceptRef = useRef(accept);
  acceptRef.current = accept;
  useEffect(() => {
    if (index === null) return undefined;
    return api.onShortcutCaptured((binding) => {
      if (!captureActive.current || busy.current || typeof binding !== 'string') return;
      setCaptured(binding);
      acceptRef.current(binding);
    });
  }, [api, index, bindings, platform]);

  useEffect(
    () => () => {
      if (captureActive.current) void api.setHotkeyCaptureMode(false).catch((error: unknown) => traceWarn('hotkey', '[hotkey] failed to leave capture mode', { errorMessage: String(error) }));
    },
    [api],
  );

  const recordedEvent = (event: React.KeyboardEvent): RecordedKeyEvent => recordedKeyEvent(event, held.current, platform);

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (!recording) return;
    event.preventDefault();
    event.stopPropagation();
    setMessage('');
    const code = heldModifierCode(event);
    if (code !== null) held.current.add(code);
    const recorded = recordedEvent(event);
    if (event.key === 'Escape') {
      stop();
      return;
    }
    const chord = modifierChord(recorded, platform);
    if (chord !== null) {
      setCaptured(chord);
      return;
    }
    if (isModifierKey(event.key)) return;
    const keys = keyChord(recorded, platform);
    if (keys !== null) {
      setCaptured(keys);
      accept(keys);
      return;
    }
    setCaptured('');
    if (mainKeyOfCode(event.code) !== null) {
      setMessage(
        platform === 'darwin'
          ? tr(language, '快捷键需要包含 Command、Control、Option、Shift 或 Fn', 'Include Command, Control, Option, Shift, or Fn in the shortcut.')
          : tr(language, '快捷键需要包含 Control、Alt、Shift 或系统键', 'Include Control, Alt, Shift, or the system key in the shortcut.'),
      );
    } else {
      setMessage(tr(language, '暂不支持这个按键，请使用字母、数字、空格、回车或方向键', 'This key is not supported. Use a letter, number, Space, Enter, or an arrow key.'));
    }
  };

  const onKeyUp = (event: React.KeyboardEvent) => {
    if (!recording || busy.current) return;
    event.preventDefault();
    event.stopPropagation();
    const chord = modifierChord(recordedEvent(event), platform);
    const code = heldModifierCode(event);
    if (code !== null) held.current.delete(code);
    if (platform !== 'win32') {
      if (chord !== null && captured !== '') accept(captured);
      return;
    }
    const key = event.key.toLowerCase();
    if ((key === 'fn' || key === 'function') && captured === '') {
      setMessage(tr(language, 'Windows 暂不支持 Fn 快捷键，请使用 Alt、Control、Shift 或 Win', 'Windows does not support Fn shortcuts. Use Alt, Control, Shift, or Win.'));
    }
  };

  const remove = (at: number) => {
    if (recording || busy.current) return;
    if (values.length <= 1) {
      // A reserved legacy shortcut can be replaced, never left empty.
      if (platform === 'win32' && values[0] !== undefined && isReservedBinding(values[0], platform)) startRecording(at);
      else setMessage(tr(language, '每个功能至少需要保留一个快捷键', 'Keep at least one shortcut for each feature.'));
      return;
    }
    setMessage('');
    busy.current = true;
    setSaving(true);
    props
      .save(values.filter((_, position) => position !== at))
      .catch((error: unknown) => {
        traceWarn('hotkey', '[hotkey] failed to remove shortcut', { errorMessage: String(error) });
        setMessage(tr(language, '快捷键保存失败，请重试。', 'Could not save the shortcut. Try again.'));
      })
      .finally(() => {
        busy.current = false;
        setSaving(false);
      });
  };

  const replacing = index !== null && index < values.length;
  const recorderLabel = saving
    ? tr(language, '正在保存快捷键', 'Saving shortcut')
    : replacing
      ? tr(language, '重新录入快捷键，按 Escape 取消', 'Re-record shortcut, press Escape to cancel')
      : tr(language, '录入新快捷键，按 Escape 取消', 'Record a new shortcut, press Escape to cancel');
  const prompt = saving
    ? tr(language, '正在保存…', 'Saving…')
    : captured !== ''
      ? tr(language, '松开后保存', 'Release to save')
      : platform === 'win32'
        ? tr(language, '按快捷键或鼠标中键、侧键', 'Press a shortcut, middle or side button')
        : replacing
          ? tr(language, '请重新按下组合键', 'Press the new shortcut')
          : tr(language, '请按下组合键', 'Press a shortcut');

  const recordingRow = (
    <div key="recording" className={`hotkeyShortcutRow recording${message !== '' ? ' error' : ''}`}>
      <button
        ref={recorder}
        type="button"
        className="hotkeyRecorder recording"
        aria-pressed="true"
        aria-label={recorderLabel}
        onKeyDown={onKeyDown}
        onKeyUp={onKeyUp}
        onBlur={() => pendingFn === null && !busy.current && stop()}
      >
        {bindingKeycaps(captured, platform).map((cap) => (
          <kbd key={cap}>{cap}</kbd>
        ))}
        {saving ? <span className="hotkeySpinner" aria-hidden="true" /> : <KeyboardIcon />}
        <span className="hotkeyPrompt">{prompt}</span>
        {captured === '' && !saving ? <span className="hotkeyEscHint">{tr(language, 'Esc 取消', 'Esc to cancel')}</span> : null}
      </button>
    </div>
  );

  return (
    <div className="hotkeyControl" aria-busy={saving}>
      {values.map((binding, at) =>
        at === index ? (
          recordingRow
        ) : (
          <div key={`${at}:${binding}`} className="hotkeyShortcutRow">
            <button
              type="button"
              className="hotkeyShortcut"
              aria-label={`${tr(language, '重新录入快捷键：', 'Re-record shortcut: ')}${binding}`}
              disabled={saving}
              onClick={() => startRecording(at)}
            >
              {bindingKeycaps(binding, platform).map((cap) => (
                <kbd key={cap}>{cap}</kbd>
              ))}
              <RerecordIcon />
            </button>
            <button type="button" className="hotkeyRemove" aria-label={tr(language, '删除快捷键', 'Remove shortcut')} onClick={() => remove(at)}>
              ×
            </button>
          </div>
        ),
      )}
      {index !== null && index >= values.length ? recordingRow : null}
      <div className={`hotkeyFeedback${message !== '' ? ' error' : ''}${saving ? ' saving' : ''}`} aria-live="polite">
        {saving ? (
          <>
            <span className="hotkeySpinner" aria-hidden="true" />
            {tr(language, '正在保存…', 'Saving…')}
          </>
        ) : message !== '' ? (
          <>
            <AlertIcon />
            {message}
          </>
        ) : null}
      </div>
      {values.length < MAX_BINDINGS ? (
        <button type="button" className="hotkeyAddButton" onClick={() => (recording ? stop() : startRecording(values.length))}>
          {recording ? tr(language, '取消录制', 'Cancel recording') : tr(language, '添加另一个', 'Add another')}
        </button>
      ) : (
        <span className="hotkeyMaxHint">{tr(language, '每个功能最多 3 个', 'Maximum 3 per feature')}</span>
      )}
      {pendingFn !== null ? (
        <div className="hotkeyFnBackdrop" onPointerDown={(event) => event.target === event.currentTarget && stop()}>
          <div className="hotkeyFnDialog" role="dialog" aria-modal="true" aria-label={tr(language, 'Fn 与 macOS 系统功能冲突', 'Fn conflicts with a macOS system action')}>
            <h3>{tr(language, 'Fn 与 macOS 系统功能冲突', 'Fn conflicts with a macOS system action')}</h3>
            <p>
              {language === 'en'
                ? `macOS may use a single Fn press for Emoji, Dictation, or input-source switching. Confirming will set the ${fnDialogModeName(field, language)} shortcut to Fn; OrvaneVelmora only intercepts it while running and does not change system input settings.`
                : `macOS 可能使用单按 Fn 打开表情、听写或切换输入源。确认后，${fnDialogModeName(field, language)}快捷键将更新为 Fn；OrvaneVelmora仅在运行期间拦截该按键，不会修改系统输入法设置。`}
            </p>
            <button type="button" onClick={stop}>
              {tr(language, '重新输入', 'Choose another')}
            </button>
            <button type="button" onClick={() => index !== null && void saveCandidate(pendingFn, index)}>
              {tr(language, '确认使用 Fn', 'Use Fn')}
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
