import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { useTestRoot } from '../testing/render.tsx';
import type { Platform } from '../platform/platform.ts';
import type { ShortcutLists } from './keyNames.ts';
import { ShortcutField } from './ShortcutField.tsx';

const view = useTestRoot();

function fakeApi() {
  const captures = new Set<(binding: string) => void>();
  const api = {
    modes: [] as boolean[],
    failCapture: false,
    failLeave: false,
    setHotkeyCaptureMode: async (active: boolean) => {
      api.modes.push(active);
      if (api.failCapture && active) throw new Error('refused');
      if (api.failLeave && !active) throw new Error('helper gone');
      return null;
    },
    onShortcutCaptured: (handler: (binding: string) => void) => {
      captures.add(handler);
      return () => captures.delete(handler);
    },
    capture: (binding: string) => [...captures].forEach((handler) => handler(binding)),
  };
  return api;
}

async function mount(options: { platform?: Platform; values?: string[]; bindings?: Partial<ShortcutLists>; save?: (list: string[]) => Promise<unknown> } = {}) {
  const api = fakeApi();
  const saved: string[][] = [];
  const values = options.values ?? ['RightAlt'];
  const bindings: ShortcutLists = { polishHotkey: values, translateHotkey: ['RightAlt+RightShift'], askHotkey: [], ...options.bindings };
  await view.render(

      <ShortcutField
        api={api as never}
        field="polishHotkey"
        values={values}
        bindings={bindings}
        platform={options.platform ?? 'win32'}
        language="en"
        save={options.save ?? (async (list) => void saved.push(list))}
      />,
  );
  return { api, saved };
}

const button = (name: string) => [...view.container.querySelectorAll('button')].find((element) => element.getAttribute('aria-label')?.startsWith(name) || element.textContent === name)!;
const feedback = () => view.container.querySelector('.hotkeyFeedback')?.textContent ?? '';

async function press(key: string, code: string, modifiers: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}, type = 'keydown') {
  const target = view.container.querySelector('.hotkeyRecorder')!;
  await act(async () => target.dispatchEvent(new KeyboardEvent(type, { key, code, bubbles: true, cancelable: true, ...modifiers })));
}


describe('the shortcut field', () => {
  it('adds a typed key chord: capture on while recording, the list saved, capture off after', async () => {
    const { api, saved } = await mount();
    await act(async () => button('Add another').click());
    expect(api.modes).toEqual([true]);
    await press('Control', 'ControlLeft', { ctrlKey: true });
    await press('m', 'KeyM', { ctrlKey: true });
    expect(saved).toEqual([['RightAlt', 'LeftControl+M']]);
    expect(api.modes).toEqual([true, false]);
    expect(view.container.querySelector('.hotkeyRecorder')).toBeNull();
  });

  it.each([
    ['a letter alone', 'a', 'KeyA', {}, 'Include Control, Alt, Shift, or the system key in the shortcut.'],
    ['F5 alone', 'F5', 'F5', {}, 'This key is not supported. Use a letter, number, Space, Enter, or an arrow key.'],
    ['a reserved chord', 'c', 'KeyC', { ctrlKey: true }, 'This shortcut is reserved by the system. Choose another one.'],
  ])('refuses %s with its message and keeps recording', async (_, key, code, modifiers, message) => {
    const { saved } = await mount();
    await act(async () => button('Add another').click());
    await press(key, code, modifiers);
    expect(feedback()).toBe(message);
    expect(saved).toEqual([]);
    expect(view.container.querySelector('.hotkeyRecorder')).not.toBeNull();
  });

  it('takes mouse buttons and modifier-only shortcuts from the host, named against the other modes', async () => {
    const { api, saved } = await mount();
    await act(async () => button('Add another').click());
    await act(async () => api.capture('RightShift+RightAlt'));
    expect(feedback()).toBe('Already used by Translate. Choose another shortcut.');
    await act(async () => api.capture('LeftControl+MouseX1'));
    expect(saved).toEqual([['RightAlt', 'LeftControl+MouseX1']]);
    // After the save stopped recording, a late capture is ignored.
    await act(async () => api.capture('MouseX2'));
    expect(saved).toHaveLength(1);
  });

  it('re-recording an entry with its own value is accepted; Escape stops without saving', async () => {
    const { api, saved } = await mount({ values: ['RightAlt', 'LeftControl+M'] });
    await act(async () => button('Re-record shortcut: LeftControl+M').click());
    await press('Escape', 'Escape');
    expect(saved).toEqual([]);
    expect(api.modes).toEqual([true, false]);
    await act(async () => button('Re-record shortcut: LeftControl+M').click());
    await press('Control', 'ControlLeft', { ctrlKey: true });
    await press('m', 'KeyM', { ctrlKey: true });
    expect(saved).toEqual([['RightAlt', 'LeftControl+M']]);
  });

  it('keeps the last shortcut, except a reserved one on Windows, which it re-records', async () => {
    const kept = await mount({ values: ['RightAlt'] });
    await act(async () => button('Remove shortcut').click());
    expect(feedback()).toBe('Keep at least one shortcut for each feature.');
    expect(kept.api.modes).toEqual([]);
    await view.render(<></>);
    const reserved = await mount({ values: ['LeftAlt'] });
    await act(async () => button('Remove shortcut').click());
    expect(reserved.api.modes).toEqual([true]);
    expect(view.container.querySelector('.hotkeyRecorder')?.getAttribute('aria-label')).toBe('Re-record shortcut, press Escape to cancel');
  });

  it('a failed save stays recording with its message', async () => {
    await mount({ save: async () => Promise.reject(new Error('disk')) });
    await act(async () => button('Add another').click());
    await press('Control', 'ControlLeft', { ctrlKey: true });
    await press('m', 'KeyM', { ctrlKey: true });
    expect(feedback()).toBe('Could not save the shortcut. Try again.');
    expect(view.container.querySelector('.hotkeyRecorder')).not.toBeNull();
  });

  it('records before the host answers; a refused capture switch keeps recording typed keys but drops host captures', async () => {
    const { api, saved } = await mount();
    let refuse: (error: Error) => void = () => {};
    api.setHotkeyCaptureMode = async (active: boolean) => {
      api.modes.push(active);
      if (active) await new Promise((_, reject) => (refuse = reject));
      return null;
    };
    await act(async () => button('Add another').click());
    expect(view.container.querySelector('.hotkeyRecorder')?.getAttribute('aria-label')).toBe('Record a new shortcut, press Escape to cancel');
    await act(async () => refuse(new Error('refused')));
    expect(feedback()).toBe('Could not start shortcut recording. Try again.');
    expect(view.container.querySelector('.hotkeyShortcutRow.recording.error')).not.toBeNull();
    await act(async () => api.capture('LeftControl+MouseX1'));
    expect(saved).toEqual([]);
    await press('Control', 'ControlLeft', { ctrlKey: true });
    await press('m', 'KeyM', { ctrlKey: true });
    expect(saved).toEqual([['RightAlt', 'LeftControl+M']]);
    // Capture never came on, so leaving asks the host for nothing.
    expect(api.modes).toEqual([true]);
  });

  it('on macOS takes a modifier-only shortcut on release and asks before using Fn alone', async () => {
    const { saved } = await mount({ platform: 'darwin', values: ['RightOption'] });
    await act(async () => button('Add another').click());
    await press('Shift', 'ShiftLeft', { shiftKey: true });
    await press('Alt', 'AltLeft', { shiftKey: true, altKey: true });
    await press('Alt', 'AltLeft', { shiftKey: true }, 'keyup');
    expect(saved).toEqual([['RightOption', 'LeftOption+LeftShift']]);

    await act(async () => button('Add another').click());
    await press('Fn', '');
    await press('Fn', '', {}, 'keyup');
    expect(view.container.querySelector('[role="dialog"]')?.getAttribute('aria-label')).toBe('Fn conflicts with a macOS system action');
    expect(saved).toHaveLength(1);
    await act(async () => button('Use Fn').click());
    expect(saved.at(-1)).toEqual(['RightOption', 'Fn']);
  });

  it('marks a shortcut for re-recording, the prompt with a keyboard, a message with an alert and a save with spinners', async () => {
    let stored: () => void = () => undefined;
    await mount({ save: () => new Promise<void>((done) => (stored = done)) });
    expect(view.container.querySelector('.hotkeyShortcut kbd + .hotkeyRerecordIcon')).not.toBeNull();
    await act(async () => button('Add another').click());
    expect(view.container.querySelector('.hotkeyRecorder .hotkeyKeyboardIcon + .hotkeyPrompt')?.textContent).toBe('Press a shortcut, middle or side button');
    await press('a', 'KeyA');
    expect(view.container.querySelector('.hotkeyFeedback.error .hotkeyAlertIcon')).not.toBeNull();
    await press('Control', 'ControlLeft', { ctrlKey: true });
    await press('m', 'KeyM', { ctrlKey: true });
    expect(view.container.querySelector('.hotkeyRecorder .hotkeySpinner + .hotkeyPrompt')?.textContent).toBe('Saving…');
    expect(view.container.querySelector('.hotkeyRecorder .hotkeyKeyboardIcon')).toBeNull();
    expect(view.container.querySelector('.hotkeyFeedback.saving .hotkeySpinner')).not.toBeNull();
    expect(feedback()).toBe('Saving…');
    await act(async () => stored());
    expect(view.container.querySelector('.hotkeySpinner, .hotkeyAlertIcon')).toBeNull();
  });

  it('leaves capture mode when it goes while recording, and logs a refusal to leave', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    try {
      const { api } = await mount();
      api.failLeave = true;
      await act(async () => button('Add another').click());
      await view.render(<></>);
      expect(api.modes).toEqual([true, false]);
      const phases = warn.mock.calls.map((args) => JSON.parse(String(args[1] ?? '{}')).phase);
      expect(phases).toContain('[hotkey] failed to leave capture mode');
    } finally {
      warn.mockRestore();
    }
  });

  it('holds at most three shortcuts per mode', async () => {
    await mount({ values: ['RightAlt', 'LeftControl+M', 'MouseX1'] });
    expect(view.container.querySelector('.hotkeyAddButton')).toBeNull();
    expect(view.container.textContent).toContain('Maximum 3 per feature');
  });
});
