import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// An audio context that keeps the order of resume and suspend calls and ends an oscillator
// only when the test says so.
class FakeContext {
  static made: FakeContext[] = [];
  state: 'running' | 'suspended' = 'running';
  currentTime = 0;
  calls: string[] = [];
  oscillators: { onended: (() => void) | null; frequency: { setValueAtTime: ReturnType<typeof vi.fn> } }[] = [];
  destination = {};
  constructor() {
    FakeContext.made.push(this);
  }
  resume() {
    this.calls.push('resume');
    this.state = 'running';
    return Promise.resolve();
  }
  suspend() {
    this.calls.push('suspend');
    this.state = 'suspended';
    return Promise.resolve();
  }
  createOscillator() {
    const param = { setValueAtTime: vi.fn(), exponentialRampToValueAtTime: vi.fn() };
    const oscillator = { type: '', frequency: param, onended: null, connect: vi.fn(), disconnect: vi.fn(), start: vi.fn(), stop: vi.fn() };
    this.oscillators.push(oscillator);
    return oscillator;
  }
  createGain() {
    return { gain: { setValueAtTime: vi.fn(), exponentialRampToValueAtTime: vi.fn() }, connect: vi.fn(), disconnect: vi.fn() };
  }
}

// The one context the module made, and its oscillator `index`.
function made(): FakeContext {
  expect(FakeContext.made).toHaveLength(1);
  return FakeContext.made[0] as FakeContext;
}
function end(audio: FakeContext, index: number): void {
  audio.oscillators[index]?.onended?.();
}

async function sounds() {
  vi.resetModules();
  return import('./sounds.ts');
}

describe('the interaction sounds release the audio output between chimes', () => {
  beforeEach(() => {
    FakeContext.made = [];
    vi.stubGlobal('AudioContext', FakeContext);
  });
  afterEach(() => vi.unstubAllGlobals());

  it('suspends the shared context once the last chime has ended, and resumes it for the next', async () => {
    const { playInteractionSound } = await sounds();
    playInteractionSound('start');
    const audio = made();
    expect(audio.calls).not.toContain('suspend');
    end(audio, 0);
    expect(audio.calls.at(-1)).toBe('suspend');

    playInteractionSound('stop');
    expect(FakeContext.made).toHaveLength(1);  // one context for the whole run
    expect(audio.calls.at(-1)).toBe('resume');
    end(audio, 1);
    expect(audio.calls.at(-1)).toBe('suspend');
  });

  it('keeps the context running while another chime still sounds', async () => {
    const { playInteractionSound } = await sounds();
    playInteractionSound('start');
    playInteractionSound('stop');
    const audio = made();
    end(audio, 0);
    expect(audio.calls).not.toContain('suspend');
    end(audio, 1);
    expect(audio.calls.filter((call) => call === 'suspend')).toHaveLength(1);
  });

  it('resumes a context whose suspension has not settled yet', async () => {
    const { playInteractionSound } = await sounds();
    playInteractionSound('start');
    const audio = made();
    audio.suspend = () => {
      audio.calls.push('suspend');  // asked for, but the state still reads running
      return Promise.resolve();
    };
    end(audio, 0);
    playInteractionSound('stop');
    expect(audio.calls.slice(-2)).toEqual(['suspend', 'resume']);
  });

  it('holds a chime that would make the first context until it is ready, failed or not, the chimes in order; later ones play at once', async () => {
    const { playInteractionSound } = await sounds();
    let ready!: () => void;
    playInteractionSound('start', new Promise<void>((resolve) => (ready = resolve)));
    expect(FakeContext.made).toHaveLength(0);
    ready();
    await Promise.resolve();
    await Promise.resolve();
    const audio = made();
    expect(audio.oscillators).toHaveLength(1);
    playInteractionSound('stop', new Promise<void>(() => undefined));
    expect(audio.oscillators).toHaveLength(2);

    const queued = await sounds();
    FakeContext.made = [];
    let go!: () => void;
    queued.playInteractionSound('start', new Promise<void>((resolve) => (go = resolve)));
    queued.playInteractionSound('stop');
    expect(FakeContext.made, 'a stop asked for while the start waits').toHaveLength(0);
    go();
    for (let round = 0; round < 4; round += 1) await Promise.resolve();
    expect(made().oscillators.map((oscillator) => oscillator.frequency.setValueAtTime.mock.calls[0]?.[0])).toEqual([620, 520]);

    const again = await sounds();
    FakeContext.made = [];
    again.playInteractionSound('start', Promise.reject(new Error('the start failed')));
    await Promise.resolve();
    await Promise.resolve();
    expect(made().oscillators).toHaveLength(1);
  });
});
