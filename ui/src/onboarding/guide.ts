// The shortcut guide's words and the key guide's choice of animation segment.

import type { Platform } from '../platform/platform.ts';
import { bindingDisplayText, bindingKeycaps, mouseBinding } from '../shortcuts/keyNames.ts';

export interface GuideText {
  text: string;
  line: string;
  mouse: boolean;
}

export function shortcutGuide(binding: string, platform: Platform, recording: boolean): GuideText {
  const mouse = mouseBinding(binding, platform);
  let text: string;
  let verb: string;
  if (mouse !== null) {
    const caps = bindingKeycaps(binding, platform);
    const button = caps[caps.length - 1] ?? '';
    text = (mouse.modifiers.length > 0 ? `按住 ${mouse.modifiers.join(' + ')}，` : '') + `点击 ${button}`;
    verb = mouse.modifiers.length > 0 ? '操作' : '点击';
  } else {
    text = `短按 ${bindingDisplayText(binding, platform)}`;
    verb = '短按';
  }
  const line = recording ? `录音中，再次${text} 结束` : `${text} 开始，再次${verb}结束`;
  return { text, line, mouse: mouse !== null };
}

// Frames of the hand animation (60 per second, 0 to 200).
export const HAND = {
  width: 240,
  height: 144,
  frameRate: 60,
  lastFrame: 200,
  pressStart: 32,
  pressEnd: 37,
  stopPressStart: 152,
  stopPressEnd: 157,
  liftEnd: 65,
  liftStart: 38,
} as const;

export function demoKeycapsPressed(frame: number): boolean {
  const f = Math.floor(frame);
  return (f >= HAND.pressStart && f <= HAND.pressEnd) || (f >= HAND.stopPressStart && f <= HAND.stopPressEnd);
}

export type GuideMotion =
  | { kind: 'loop'; from: number; to: number }
  | { kind: 'stand'; frame: number }
  | { kind: 'play'; from: number; to: number }
  | { kind: 'continue' }
  | { kind: 'paused' };

export interface GuideInputs {
  pressed: boolean;
  captureCount: number;
  hidden: boolean;
}

// Remembers what the guide saw last: it turns live for good at the first press or capture.
export class KeyGuideDecider {
  #live = false;
  #wasPressed = false;
  #captures: number | null = null;

  get live(): boolean {
    return this.#live;
  }

  next(inputs: GuideInputs): { motion: GuideMotion; keycapsPressed: boolean | 'by-frame' } {
    const captured = this.#captures !== null && inputs.captureCount !== this.#captures;
    this.#captures = inputs.captureCount;
    if (inputs.pressed || captured) this.#live = true;
    const released = this.#wasPressed && !inputs.pressed;
    this.#wasPressed = inputs.pressed;
    if (inputs.hidden) return { motion: { kind: 'paused' }, keycapsPressed: false };
    if (!this.#live) return { motion: { kind: 'loop', from: 0, to: HAND.lastFrame - 1 }, keycapsPressed: 'by-frame' };
    if (inputs.pressed) return { motion: { kind: 'stand', frame: HAND.pressStart }, keycapsPressed: true };
    if (captured) return { motion: { kind: 'play', from: 0, to: HAND.liftEnd }, keycapsPressed: 'by-frame' };
    if (released) return { motion: { kind: 'play', from: HAND.liftStart, to: HAND.liftEnd }, keycapsPressed: false };
    return { motion: { kind: 'continue' }, keycapsPressed: 'by-frame' };
  }
}
