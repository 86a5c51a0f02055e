// The start and stop chimes: one short sine sweep each on one shared audio context. A sound
// that cannot play is only logged; recording never depends on it.

import { traceWarn } from '../diagnostics/trace.ts';

export type InteractionSound = 'start' | 'stop';

const SWEEPS: Record<InteractionSound, readonly [fromHz: number, toHz: number]> = {
  start: [620, 820],
  stop: [520, 390],
};

let context: AudioContext | null = null;

export function playInteractionSound(kind: InteractionSound): void {
  try {
    context ??= new AudioContext({ latencyHint: 'interactive' });
    const audio = context;
    if (audio.state === 'suspended') void audio.resume().catch(() => undefined);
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
    };
    oscillator.start(start);
    oscillator.stop(start + 0.12);
  } catch (error) {
    traceWarn('audio', '[audio] failed to play interaction sound', { errorMessage: String(error) });
  }
}
