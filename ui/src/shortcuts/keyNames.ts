// Shortcut bindings as the settings store them: key names joined by "+" ("RightAlt",
// "LeftControl+MouseX1", "Fn+Space"). The interface's checks here only decide what it offers
// to save; the host checks the saved lists again and does the detecting.

import type { Platform } from '../platform/platform.ts';

export const MODIFIER_ORDER = [
  'Command',
  'Win',
  'Super',
  'Control',
  'LeftControl',
  'RightControl',
  'Option',
  'Alt',
  'LeftOption',
  'RightOption',
  'LeftAlt',
  'RightAlt',
  'Shift',
  'LeftShift',
  'RightShift',
  'Fn',
] as const;

export const SHORTCUT_FIELDS = ['polishHotkey', 'translateHotkey', 'askHotkey'] as const;
export type ShortcutField = (typeof SHORTCUT_FIELDS)[number];
export type ShortcutLists = Record<ShortcutField, readonly string[]>;

type ByPlatform = Record<Platform, string>;
const same = (name: string): ByPlatform => ({ win32: name, darwin: name, linux: name });

// Stored modifier words, in lower case, to their canonical name per platform.
const MODIFIER_WORDS: Record<string, ByPlatform> = {
  commandorcontrol: { win32: 'Control', darwin: 'Command', linux: 'Control' },
  cmdorctrl: { win32: 'Control', darwin: 'Command', linux: 'Control' },
  command: { win32: 'Win', darwin: 'Command', linux: 'Super' },
  cmd: { win32: 'Win', darwin: 'Command', linux: 'Super' },
  meta: { win32: 'Win', darwin: 'Command', linux: 'Super' },
  super: { win32: 'Win', darwin: 'Command', linux: 'Super' },
  win: { win32: 'Win', darwin: 'Command', linux: 'Super' },
  control: same('Control'),
  ctrl: same('Control'),
  leftcontrol: same('LeftControl'),
  rightcontrol: same('RightControl'),
  option: { win32: 'Alt', darwin: 'Option', linux: 'Alt' },
  alt: { win32: 'Alt', darwin: 'Option', linux: 'Alt' },
  leftoption: { win32: 'LeftAlt', darwin: 'LeftOption', linux: 'LeftAlt' },
  leftalt: { win32: 'LeftAlt', darwin: 'LeftOption', linux: 'LeftAlt' },
  rightoption: { win32: 'RightAlt', darwin: 'RightOption', linux: 'RightAlt' },
  rightalt: { win32: 'RightAlt', darwin: 'RightOption', linux: 'RightAlt' },
  shift: same('Shift'),
  leftshift: same('LeftShift'),
  rightshift: same('RightShift'),
  fn: same('Fn'),
  function: same('Fn'),
};

const KEY_WORDS: Record<string, string> = {
  mousemiddle: 'MouseMiddle',
  mousex1: 'MouseX1',
  mousex2: 'MouseX2',
  space: 'Space',
  return: 'Enter',
  arrowleft: 'Left',
  arrowright: 'Right',
  arrowup: 'Up',
  arrowdown: 'Down',
};

const MOUSE_WORDS = ['mousemiddle', 'mousex1', 'mousex2'];
const FN_WORDS = ['fn', 'function'];
const MAIN_KEY_WORDS = ['space', 'enter', 'return', 'tab', 'backspace', 'delete', 'escape', 'esc', 'left', 'right', 'up', 'down'];

const isModifierWord = (word: string) => word.toLowerCase() in MODIFIER_WORDS;
const isModifierName = (name: string) => (MODIFIER_ORDER as readonly string[]).includes(name);

export function bindingParts(binding: string): string[] {
  return binding
    .split('+')
    .map((part) => part.trim())
    .filter((part) => part !== '');
}

export function keyName(word: string): string {
  const lower = word.toLowerCase();
  const known = KEY_WORDS[lower];
  if (known !== undefined) return known;
  if ([...word].length === 1) return word.toUpperCase();
  return word.charAt(0).toUpperCase() + word.slice(1);
}

function canonicalName(word: string, platform: Platform): string {
  if (word === ' ') return 'Space';
  return MODIFIER_WORDS[word.toLowerCase()]?.[platform] ?? keyName(word);
}

// Modifiers in their fixed order, then the first key that is not one; further keys are
// dropped, so two spellings of one shortcut compare equal.
export function canonicalBinding(binding: string, platform: Platform): string {
  const names = bindingParts(binding).map((part) => canonicalName(part, platform));
  const modifiers = names
    .filter(isModifierName)
    .sort((a, b) => MODIFIER_ORDER.indexOf(a as never) - MODIFIER_ORDER.indexOf(b as never));
  const key = names.find((name) => !isModifierName(name));
  return [...modifiers, ...(key === undefined ? [] : [key])].join('+');
}

export function sameShortcut(a: string, b: string, platform: Platform): boolean {
  return canonicalBinding(a, platform) === canonicalBinding(b, platform);
}

const DARWIN_DISPLAY: Record<string, string> = {
  command: 'Command',
  cmd: 'Command',
  meta: 'Command',
  super: 'Command',
  commandorcontrol: 'Command',
  cmdorctrl: 'Command',
  control: 'Control',
  ctrl: 'Control',
  option: 'Option',
  alt: 'Option',
  shift: 'Shift',
  leftshift: 'Left Shift',
  rightshift: 'Right Shift',
  leftoption: 'Left Option',
  leftalt: 'Left Option',
  rightoption: 'Right Option',
  rightalt: 'Right Option',
  leftcontrol: 'Left Control',
  rightcontrol: 'Right Control',
  fn: 'Fn',
  function: 'Fn',
};

function pcDisplay(platform: Platform): Record<string, string> {
  const system = platform === 'win32' ? 'Win' : 'Super';
  return {
    mousemiddle: '鼠标中键',
    mousex1: '鼠标侧键 1',
    mousex2: '鼠标侧键 2',
    control: 'Ctrl',
    ctrl: 'Ctrl',
    commandorcontrol: 'Ctrl',
    cmdorctrl: 'Ctrl',
    command: system,
    cmd: system,
    meta: system,
    super: system,
    win: system,
    option: 'Alt',
    alt: 'Alt',
    shift: 'Shift',
    leftalt: 'Left Alt',
    rightalt: 'Right Alt',
    leftshift: 'Left Shift',
    rightshift: 'Right Shift',
    leftcontrol: 'Left Ctrl',
    rightcontrol: 'Right Ctrl',
  };
}

function displayPart(part: string, platform: Platform): string {
  const table = platform === 'darwin' ? DARWIN_DISPLAY : pcDisplay(platform);
  return table[part.toLowerCase()] ?? keyName(part);
}

// In the stored order, not the canonical one: the user sees what they pressed.
export function bindingKeycaps(binding: string, platform: Platform): string[] {
  return bindingParts(binding).map((part) => displayPart(part, platform));
}

export function bindingDisplayText(binding: string, platform: Platform): string {
  return bindingKeycaps(binding, platform).join(' + ');
}

export function isSupportedBinding(binding: string, platform: Platform): boolean {
  const parts = bindingParts(binding).map((part) => part.toLowerCase());
  if (parts.length === 0) return false;
  const hasFn = (words: string[]) => words.some((word) => FN_WORDS.includes(word));
  if (parts.every(isModifierWord)) {
    if (platform === 'darwin') return true;
    return platform === 'win32' && !hasFn(parts);
  }
  const last = parts[parts.length - 1] ?? '';
  const others = parts.slice(0, -1);
  if (MOUSE_WORDS.includes(last)) {
    return platform === 'win32' && others.every(isModifierWord) && !hasFn(others);
  }
  if (others.length === 0 || !others.every(isModifierWord)) return false;
  if (hasFn(others) && platform !== 'darwin') return false;
  return /^[a-z0-9]$/.test(last) || MAIN_KEY_WORDS.includes(last);
}

const cross = (left: readonly string[], right: readonly string[]) => left.flatMap((a) => right.map((b) => `${a}+${b}`));
const CONTROLS = ['Control', 'LeftControl', 'RightControl'];
const SHIFTS = ['Shift', 'LeftShift', 'RightShift'];

const WINDOWS_RESERVED_SOURCE: readonly string[] = [
  'Control',
  'LeftControl',
  'RightControl',
  'Shift',
  'LeftShift',
  'RightShift',
  'Alt',
  'LeftAlt',
  'Win',
  ...cross(CONTROLS, [...'CVXASZYWQRNOFGHPBIUKLTDJE0', 'Tab', 'Home', 'End', 'PageUp', 'PageDown']),
  ...cross(cross(CONTROLS, SHIFTS), ['Tab', 'Escape', 'N', 'T', 'Delete', 'R']),
  'Alt+Tab',
  'LeftAlt+Tab',
  'RightAlt+Tab',
  'Alt+F4',
  'LeftAlt+F4',
  'RightAlt+F4',
  'Alt+PrintScreen',
  'LeftAlt+PrintScreen',
  'RightAlt+PrintScreen',
  'Alt+Shift+Tab',
  'LeftAlt+LeftShift+Tab',
  'RightAlt+RightShift+Tab',
  'Alt+Shift',
  'LeftAlt+LeftShift',
  'LeftControl+LeftAlt+Delete',
  'RightControl+RightAlt+Delete',
  'Control+Alt+Delete',
  ...cross(['Win'], [...'DELRSIXMVPKGH', 'Tab', 'Left', 'Right', 'Up', 'Down', ...'1234567890']),
  'Win+Shift+M',
  'Win+Shift+S',
  'Win+Shift+Left',
  'Win+Shift+Right',
  'Win+Control+D',
  'Win+Control+F4',
  'Win+Control+Left',
  'Win+Control+Right',
];

const MAC_RESERVED_SOURCE = ['Command+Space', 'Command+Tab', 'Control+Space', 'Control+Up', 'Control+Down'];

const reservedSets = new Map<Platform, Set<string>>();

function reservedSet(platform: Platform): Set<string> {
  let set = reservedSets.get(platform);
  if (set === undefined) {
    const source = platform === 'win32' ? WINDOWS_RESERVED_SOURCE : platform === 'darwin' ? MAC_RESERVED_SOURCE : [];
    set = new Set(source.map((binding) => canonicalBinding(binding, platform)));
    reservedSets.set(platform, set);
  }
  return set;
}

export function isReservedBinding(binding: string, platform: Platform): boolean {
  const canonical = canonicalBinding(binding, platform);
  return canonical !== '' && reservedSet(platform).has(canonical);
}

// The first mode (in the fixed field order) that already holds the same shortcut, skipping
// the entry being replaced, so re-recording an entry with its own value is no conflict.
export function conflictingField(
  binding: string,
  field: ShortcutField,
  lists: ShortcutLists,
  platform: Platform,
  replacingIndex?: number,
): ShortcutField | null {
  const canonical = canonicalBinding(binding, platform);
  if (canonical === '') return null;
  for (const candidate of SHORTCUT_FIELDS) {
    const found = (lists[candidate] ?? []).some(
      (entry, index) => !(candidate === field && index === replacingIndex) && canonicalBinding(entry, platform) === canonical,
    );
    if (found) return candidate;
  }
  return null;
}

export interface MouseBinding {
  button: 'MouseMiddle' | 'MouseX1' | 'MouseX2';
  modifiers: string[];
  label: string;
}

export function mouseBinding(binding: string, platform: Platform): MouseBinding | null {
  if (platform !== 'win32' || !isSupportedBinding(binding, platform)) return null;
  const parts = bindingParts(binding);
  const button = keyName(parts[parts.length - 1] ?? '');
  if (button !== 'MouseMiddle' && button !== 'MouseX1' && button !== 'MouseX2') return null;
  return { button, modifiers: parts.slice(0, -1).map((part) => displayPart(part, platform)), label: bindingDisplayText(binding, platform) };
}

// ---- Key events of the shortcut recorder ----

export interface RecordedKeyEvent {
  key: string;
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  fnKey: boolean;
  // Codes of the modifier keys held at that moment, as the recorder tracked them; "Fn" for Fn.
  modifierCodes: readonly string[];
}

// A browser key event as the shortcut functions take it, with the modifier codes held so far.
export function recordedKeyEvent(
  event: Pick<KeyboardEvent, 'key' | 'code' | 'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey'> & { getModifierState?(key: string): boolean },
  held: ReadonlySet<string>,
  platform: Platform,
): RecordedKeyEvent {
  return {
    key: event.key,
    code: event.code,
    metaKey: event.metaKey,
    ctrlKey: event.ctrlKey,
    altKey: event.altKey,
    shiftKey: event.shiftKey,
    fnKey: platform === 'darwin' && (held.has('Fn') || event.getModifierState?.('Fn') === true),
    modifierCodes: [...held],
  };
}

const MODIFIER_KEYS = ['meta', 'command', 'control', 'alt', 'option', 'shift', 'fn', 'function'];

export function isModifierKey(key: string): boolean {
  return MODIFIER_KEYS.includes(key.toLowerCase());
}

// The code a held modifier is tracked by: its physical code, or "Fn" for the Fn key, which
// reports no useful code.
export function heldModifierCode(event: { key: string; code: string }): string | null {
  const key = event.key.toLowerCase();
  if (!isModifierKey(key)) return null;
  if (key === 'fn' || key === 'function') return 'Fn';
  return event.code === '' ? key : event.code;
}

const ARROWS: Record<string, string> = { ArrowLeft: 'Left', ArrowRight: 'Right', ArrowUp: 'Up', ArrowDown: 'Down' };

// From the physical code, so the layout and the modifiers held do not change the key.
export function mainKeyOfCode(code: string): string | null {
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter?.[1] !== undefined) return letter[1];
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit?.[1] !== undefined) return digit[1];
  if (['Space', 'Enter', 'Tab', 'Backspace', 'Delete'].includes(code)) return code;
  return ARROWS[code] ?? null;
}

const systemKeyName = (platform: Platform) => (platform === 'darwin' ? 'Command' : platform === 'win32' ? 'Win' : 'Super');

export function eventModifiers(event: RecordedKeyEvent, platform: Platform): string[] {
  const held = new Set(event.modifierCodes.map((code) => code.toLowerCase()));
  const has = (code: string) => held.has(code.toLowerCase());
  const mac = platform === 'darwin';
  const names: string[] = [];
  if (event.metaKey) names.push(systemKeyName(platform));
  const sided = (left: string, right: string, leftName: string, rightName: string, flag: boolean, plain: string) => {
    if (has(left)) names.push(leftName);
    if (has(right)) names.push(rightName);
    if (flag && !has(left) && !has(right)) names.push(plain);
  };
  sided('ControlLeft', 'ControlRight', 'LeftControl', 'RightControl', event.ctrlKey, 'Control');
  sided('AltLeft', 'AltRight', mac ? 'LeftOption' : 'LeftAlt', mac ? 'RightOption' : 'RightAlt', event.altKey, mac ? 'Option' : 'Alt');
  sided('ShiftLeft', 'ShiftRight', 'LeftShift', 'RightShift', event.shiftKey, 'Shift');
  if (mac && (event.fnKey || has('fn') || has('function'))) names.push('Fn');
  return names;
}

export function keyChord(event: RecordedKeyEvent, platform: Platform): string | null {
  const key = mainKeyOfCode(event.code);
  const modifiers = eventModifiers(event, platform);
  if (key === null || modifiers.length === 0) return null;
  return [...modifiers, key].join('+');
}

function pressedModifierName(event: RecordedKeyEvent, platform: Platform): string | null {
  const key = event.key.toLowerCase();
  const mac = platform === 'darwin';
  if (key === 'control') {
    if (event.code === 'ControlLeft') return 'LeftControl';
    if (event.code === 'ControlRight') return 'RightControl';
    return 'Control';
  }
  if (key === 'alt' || key === 'option') {
    if (event.code === 'AltLeft') return mac ? 'LeftOption' : 'LeftAlt';
    if (event.code === 'AltRight') return mac ? 'RightOption' : 'RightAlt';
    return mac ? 'Option' : 'Alt';
  }
  if (key === 'shift') {
    if (event.code === 'ShiftLeft') return 'LeftShift';
    if (event.code === 'ShiftRight') return 'RightShift';
    return 'Shift';
  }
  if (key === 'meta' || key === 'command') return systemKeyName(platform);
  if ((key === 'fn' || key === 'function') && mac) return 'Fn';
  return null;
}

// The side-less name each sided modifier name stands for.
const PLAIN_OF: Record<string, string> = {
  LeftControl: 'Control',
  RightControl: 'Control',
  LeftAlt: 'Alt',
  RightAlt: 'Alt',
  LeftOption: 'Option',
  RightOption: 'Option',
  LeftShift: 'Shift',
  RightShift: 'Shift',
};

// Which key of the event modifiers a name belongs to, for ordering the chord.
function modifierGroup(name: string): number {
  if (name === 'Command' || name === 'Win' || name === 'Super') return 0;
  if (name.endsWith('Control')) return 1;
  if (name.endsWith('Alt') || name.endsWith('Option')) return 2;
  if (name.endsWith('Shift')) return 3;
  return 4;
}

// A shortcut of modifiers alone, as the pressed modifier key makes it. Linux detects no such
// shortcut, so there is none there.
export function modifierChord(event: RecordedKeyEvent, platform: Platform): string | null {
  if (platform === 'linux') return null;
  const own = pressedModifierName(event, platform);
  if (own === null) return null;
  let names = eventModifiers(event, platform);
  const plainsWithSide = new Set(names.filter((name) => name in PLAIN_OF).map((name) => PLAIN_OF[name]));
  names = names.filter((name) => !plainsWithSide.has(name));
  // A side-less pressed key is already there when a sided name of it is.
  const present = names.includes(own) || (!(own in PLAIN_OF) && plainsWithSide.has(own));
  if (!present) names.push(own);
  const ordered = names
    .map((name, index) => ({ name, index }))
    .sort((a, b) => modifierGroup(a.name) - modifierGroup(b.name) || a.index - b.index)
    .map((entry) => entry.name);
  if (platform === 'darwin' && ordered.includes('Fn')) return ['Fn', ...ordered.filter((name) => name !== 'Fn')].join('+');
  return ordered.join('+');
}
