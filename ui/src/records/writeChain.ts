// One queue of settings saves for a window: each save starts once the one before it settled,
// and a caller can wait for every save queued so far. The main window's frame, its pages and
// its recording machine share one, so a record button pressed right after a write (the
// onboarding's microphone, say) starts the dictation only once that write is done.

export interface SettingsWriteChain {
  // Runs `save` after every save queued before it, whether those succeeded or failed.
  run<T>(save: () => Promise<T>): Promise<T>;
  // Settles (never rejects) once every save queued so far has settled.
  settled(): Promise<void>;
}

export function createSettingsWriteChain(): SettingsWriteChain {
  let tail: Promise<unknown> = Promise.resolve();
  return {
    run<T>(save: () => Promise<T>): Promise<T> {
      const next = tail.then(save, save);
      tail = next.catch(() => undefined);
      return next;
    },
    settled: () => tail.then(() => undefined),
  };
}
