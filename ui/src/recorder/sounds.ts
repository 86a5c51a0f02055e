// The start and stop chimes: one short sine sweep each on one shared audio context. A sound
// that cannot play is only logged; recording never depends on it.
//
// The context is suspended once no chime is sounding: a running context keeps an audio output
// stream and its rendering thread awake in the hidden recorder page and the engine's audio
// service, hundreds of wake-ups a second for as long as the program runs after one dictation.

import { traceWarn } from '../diagnostics/trace.ts';

export type InteractionSound = 'start' | 'stop';

const SWEEPS: Record<InteractionSound, readonly [fromHz: number, toHz: number]> = {
  start: [620, 820],
  stop: [520, 390],
};

let context: AudioContext | null = null;
let sounding = 0;
// The last chime that waits to be played, while one does.
let waiting: Promise<void> | null = null;

function rest(audio: AudioContext): void {
  if (--sounding > 0) return;
  void audio.suspend().catch((error: unknown) => {
    traceWarn('audio', '[audio] failed to suspend interaction sounds', { errorMessage: String(error) });
  });
}

// The page's first audio context is made synchronously and holds the page for tens of
// milliseconds (the engine starts its audio service and asks it for the output device), so a
// chime asked for before any context exists waits for `ready`: the start chime waits for the
// recording's first audio, and the capture's start goes out before the page is held. Once the
// context exists, every chime plays at once; one asked for while another waits follows it.
export function playInteractionSound(kind: InteractionSound, ready?: PromiseLike<unknown>): void {
  if (waiting !== null || (context === null && ready !== undefined)) {
    const after = waiting ?? Promise.resolve(ready).then(
      () => undefined,
      () => undefined,
    );
    const mine = after.then(() => {
      if (waiting === mine) waiting = null;
      sound(kind);
    });
    waiting = mine;
    return;
  }
  sound(kind);
}

function sound(kind: InteractionSound): void {
  try {
    context ??= new AudioContext({ latencyHint: 'interactive' });
    const audio = context;
    // Also while a suspension asked for after the last chime has not settled yet: the engine
    // runs the two in order, so the context ends up running.
    if (audio.state === 'suspended' || sounding === 0) void audio.resume().catch(() => undefined);
    const start = audio.currentTime;
    const oscillator = audio.createOscillator();
    const gain = audio.createGain();
    const [fromHz, toHz] = SWEEPS[kind];
    oscillator.type = 'sine';
    oscillator.frequency.setValueAtTime(fromHz, start);
    oscillator.frequency.exponentialRampToValueAtTime(toHz, start + 0.09);
    gain.gain.setValueAtTime(0.0001, start);
    gain.gain.exponentialRampToValueAtTime(0.075, start + 0.012);
    gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.11);
    oscillator.connect(gain);
    gain.connect(audio.destination);
    oscillator.onended = () => {
      oscillator.disconnect();
      gain.disconnect();
      rest(audio);
    };
    oscillator.start(start);
    oscillator.stop(start + 0.12);
    ++sounding;
  } catch (error) {
    traceWarn('audio', '[audio] failed to play interaction sound', { errorMessage: String(error) });
  }
}
