import { describe, expect, it } from 'vitest';
import type { Platform } from '../platform/platform.ts';
import {
  bindingDisplayText,
  bindingKeycaps,
  canonicalBinding,
  conflictingField,
  isReservedBinding,
  isSupportedBinding,
  keyChord,
  modifierChord,
  mouseBinding,
  type RecordedKeyEvent,
  type ShortcutLists,
} from './keyNames.ts';

describe('canonical form', () => {
  it.each<[binding: string, platform: Platform, canonical: string]>([
    ['LeftShift+LeftAlt', 'win32', 'LeftAlt+LeftShift'],
    ['leftalt + leftshift', 'win32', 'LeftAlt+LeftShift'],
    ['Alt+Shift', 'win32', 'Alt+Shift'],
    ['shift+ctrl+a', 'win32', 'Control+Shift+A'],
    ['CmdOrCtrl+K', 'win32', 'Control+K'],
    ['CmdOrCtrl+K', 'darwin', 'Command+K'],
    ['meta+space', 'win32', 'Win+Space'],
    ['meta+space', 'linux', 'Super+Space'],
    ['option+return', 'darwin', 'Option+Enter'],
    ['rightalt', 'darwin', 'RightOption'],
    ['function+arrowleft', 'darwin', 'Fn+Left'],
    ['leftcontrol+mousex1', 'win32', 'LeftControl+MouseX1'],
    // Only the first key that is not a modifier counts; empty parts are dropped.
    ['ctrl+a+b', 'win32', 'Control+A'],
    ['+ ctrl ++ f5 +', 'win32', 'Control+F5'],
    ['pageDown+ctrl', 'win32', 'Control+PageDown'],
    ['', 'win32', ''],
    [' + ', 'win32', ''],
  ])('%j on %s is %j', (binding, platform, canonical) => {
    expect(canonicalBinding(binding, platform)).toBe(canonical);
  });
});

describe('display text and keycaps', () => {
  it.each<[binding: string, platform: Platform, text: string]>([
    ['LeftControl+MouseX1', 'win32', 'Left Ctrl + 鼠标侧键 1'],
    ['ctrl+mousemiddle', 'linux', 'Ctrl + 鼠标中键'],
    ['meta+a', 'win32', 'Win + A'],
    ['meta+a', 'linux', 'Super + A'],
    ['meta+a', 'darwin', 'Command + A'],
    ['RightAlt+RightShift', 'win32', 'Right Alt + Right Shift'],
    ['RightAlt+RightShift', 'darwin', 'Right Option + Right Shift'],
    ['fn+space', 'darwin', 'Fn + Space'],
    // Stored order, not canonical order.
    ['shift+cmdorctrl+arrowup', 'darwin', 'Shift + Command + Up'],
    ['return', 'win32', 'Enter'],
    ['f12', 'win32', 'F12'],
  ])('%j on %s shows %j', (binding, platform, text) => {
    expect(bindingDisplayText(binding, platform)).toBe(text);
  });

  it('gives one keycap per part', () => {
    expect(bindingKeycaps('LeftShift + x', 'win32')).toEqual(['Left Shift', 'X']);
    expect(bindingKeycaps('', 'win32')).toEqual([]);
  });
});

describe('supported, reserved', () => {
  // [binding, supported on win32, darwin, linux]
  it.each<[string, boolean, boolean, boolean]>([
    ['RightAlt', true, true, false],
    ['Fn', false, true, false],
    ['Fn+LeftShift', false, true, false],
    ['MouseX1', true, false, false],
    ['LeftControl+MouseX1', true, false, false],
    ['Fn+MouseX1', false, false, false],
    ['Control+A', true, true, true],
    ['Fn+Space', false, true, false],
    ['Control+F1', false, false, false],
    ['A', false, false, false],
    ['Alt+esc', true, true, true],
    ['Shift+A+Control', false, false, false],
    ['', false, false, false],
  ])('%j: win32 %s, darwin %s, linux %s', (binding, win32, darwin, linux) => {
    expect([isSupportedBinding(binding, 'win32'), isSupportedBinding(binding, 'darwin'), isSupportedBinding(binding, 'linux')]).toEqual([
      win32,
      darwin,
      linux,
    ]);
  });

  it.each<[binding: string, platform: Platform, reserved: boolean]>([
    ['LeftShift+LeftAlt', 'win32', true],
    ['leftalt+leftshift', 'win32', true],
    ['Shift+Alt', 'win32', true],
    ['RightAlt', 'win32', false],
    ['LeftAlt', 'win32', true],
    ['RightControl', 'win32', true],
    ['ctrl+c', 'win32', true],
    ['RightControl+PageDown', 'win32', true],
    ['LeftControl+RightShift+Escape', 'win32', true],
    ['Win+7', 'win32', true],
    ['Win+Control+Right', 'win32', true],
    ['Control+Win+Right', 'win32', true],
    ['RightAlt+RightShift', 'win32', false],
    ['Control+M', 'win32', false],
    ['Command+Space', 'darwin', true],
    ['cmd+tab', 'darwin', true],
    ['ctrl+arrowdown', 'darwin', true],
    ['ctrl+c', 'darwin', false],
    ['ctrl+c', 'linux', false],
    ['', 'win32', false],
  ])('%j on %s is reserved: %s', (binding, platform, reserved) => {
    expect(isReservedBinding(binding, platform)).toBe(reserved);
  });
});

describe('conflicts', () => {
  const lists: ShortcutLists = {
    polishHotkey: ['RightAlt', 'LeftControl+MouseX1'],
    translateHotkey: ['RightAlt+RightShift'],
    askHotkey: ['rightshift+rightalt'],
  };

  it('names the first mode that holds the same shortcut in any spelling', () => {
    expect(conflictingField('RightShift+RightAlt', 'polishHotkey', lists, 'win32')).toBe('translateHotkey');
    expect(conflictingField('rightalt', 'translateHotkey', lists, 'win32')).toBe('polishHotkey');
    expect(conflictingField('RightAlt+Space', 'polishHotkey', lists, 'win32')).toBeNull();
    expect(conflictingField('', 'polishHotkey', lists, 'win32')).toBeNull();
  });

  it('skips only the entry being replaced', () => {
    expect(conflictingField('RightAlt', 'polishHotkey', lists, 'win32', 0)).toBeNull();
    expect(conflictingField('RightAlt', 'polishHotkey', lists, 'win32', 1)).toBe('polishHotkey');
    expect(conflictingField('RightAlt+RightShift', 'translateHotkey', lists, 'win32', 0)).toBe('askHotkey');
  });
});

describe('mouse bindings', () => {
  it('are Windows shortcuts ending in a mouse button', () => {
    expect(mouseBinding('LeftControl+MouseX1', 'win32')).toEqual({ button: 'MouseX1', modifiers: ['Left Ctrl'], label: 'Left Ctrl + 鼠标侧键 1' });
    expect(mouseBinding('mousemiddle', 'win32')).toEqual({ button: 'MouseMiddle', modifiers: [], label: '鼠标中键' });
    expect(mouseBinding('MouseX2', 'darwin')).toBeNull();
    expect(mouseBinding('Fn+MouseX2', 'win32')).toBeNull();
    expect(mouseBinding('Control+A', 'win32')).toBeNull();
  });
});

describe('chords from key events', () => {
  const event = (fields: Partial<RecordedKeyEvent>): RecordedKeyEvent => ({
    key: '',
    code: '',
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    fnKey: false,
    modifierCodes: [],
    ...fields,
  });

  it.each<[name: string, fields: Partial<RecordedKeyEvent>, platform: Platform, chord: string | null]>([
    ['a letter with a sided control held', { key: 'a', code: 'KeyA', ctrlKey: true, modifierCodes: ['ControlLeft'] }, 'win32', 'LeftControl+A'],
    ['the physical key, not the typed character', { key: 'å', code: 'KeyA', altKey: true }, 'darwin', 'Option+A'],
    ['meta per platform', { key: 'k', code: 'KeyK', metaKey: true }, 'linux', 'Super+K'],
    [
      'every modifier in order',
      { key: 'Enter', code: 'Enter', metaKey: true, ctrlKey: true, altKey: true, shiftKey: true, modifierCodes: ['ShiftRight', 'AltLeft'] },
      'win32',
      'Win+Control+LeftAlt+RightShift+Enter',
    ],
    ['Fn on darwin', { key: 'ArrowUp', code: 'ArrowUp', fnKey: true }, 'darwin', 'Fn+Up'],
    ['Fn ignored elsewhere', { key: 'ArrowUp', code: 'ArrowUp', fnKey: true }, 'win32', null],
    ['a digit', { key: '!', code: 'Digit1', shiftKey: true }, 'win32', 'Shift+1'],
    ['no modifier', { key: 'a', code: 'KeyA' }, 'win32', null],
    ['no main key (F5)', { key: 'F5', code: 'F5', ctrlKey: true }, 'win32', null],
    ['no main key (keypad)', { key: '1', code: 'Numpad1', ctrlKey: true }, 'win32', null],
  ])('key chord: %s', (_, fields, platform, chord) => {
    expect(keyChord(event(fields), platform)).toBe(chord);
  });

  it.each<[name: string, fields: Partial<RecordedKeyEvent>, platform: Platform, chord: string | null]>([
    ['right alt alone', { key: 'Alt', code: 'AltRight', altKey: true, modifierCodes: ['AltRight'] }, 'win32', 'RightAlt'],
    ['right option on darwin', { key: 'Alt', code: 'AltRight', altKey: true, modifierCodes: ['AltRight'] }, 'darwin', 'RightOption'],
    [
      'left shift then left alt: the sided names replace the plain ones',
      { key: 'Alt', code: 'AltLeft', altKey: true, shiftKey: true, modifierCodes: ['ShiftLeft', 'AltLeft'] },
      'win32',
      'LeftAlt+LeftShift',
    ],
    ['a key without a side code', { key: 'Shift', code: '', shiftKey: true }, 'win32', 'Shift'],
    ['the pressed key added when the flags miss it', { key: 'Control', code: 'ControlRight' }, 'win32', 'RightControl'],
    ['Fn first on darwin', { key: 'Shift', code: 'ShiftLeft', shiftKey: true, fnKey: true, modifierCodes: ['Fn', 'ShiftLeft'] }, 'darwin', 'Fn+LeftShift'],
    ['Fn has no name on Windows', { key: 'Fn', code: '' }, 'win32', null],
    ['linux detects none', { key: 'Alt', code: 'AltRight', altKey: true }, 'linux', null],
    ['not a modifier key', { key: 'a', code: 'KeyA', ctrlKey: true }, 'win32', null],
  ])('modifier chord: %s', (_, fields, platform, chord) => {
    expect(modifierChord(event(fields), platform)).toBe(chord);
  });
});
