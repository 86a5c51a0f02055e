// Settings writes of the main window: the new value shows at once, each `set_settings` waits for
// the one before it, and the host's answer then replaces the window's settings. When a write
// fails and no newer write follows, the window reads the host's settings again, so it never keeps
// showing a value the host did not store; the caller still gets the failure.
import { createSettingsWriteChain, type SettingsWriteChain } from '../../records/writeChain.ts';

export interface SettingsWriterPorts<S> {
  save: (settings: S) => Promise<unknown>;
  read: () => Promise<unknown>;
  normalize: (value: unknown) => S;
  apply: (settings: S) => void;
  // Told of a failure only while that write is still the newest, before the host is read again.
  failed?: (error: unknown) => void;
  // The window's queue of saves, when others write through it too; else one of the writer's own.
  chain?: SettingsWriteChain;
}

// quiet: a write the window makes of its own accord (a repaired value written back), whose
// failure is the caller's to log: it is neither reported through `failed` nor read again.
export function createSettingsWriter<S>(ports: SettingsWriterPorts<S>) {
  const chain = ports.chain ?? createSettingsWriteChain();
  let latest = 0;
  return function write(next: S, options: { quiet?: boolean } = {}): Promise<S> {
    const number = ++latest;
    ports.apply(next);
    return chain.run(async () => {
      try {
        const answer = ports.normalize(await ports.save(next));
        if (number === latest) ports.apply(answer);
        return answer;
      } catch (error) {
        if (number === latest && options.quiet !== true) {
          ports.failed?.(error);
          try {
            ports.apply(ports.normalize(await ports.read()));
          } catch {
            // Nothing better to show than what the window holds.
          }
        }
        throw error;
      }
    });
  };
}

// Whether laying the stored settings over the defaults renamed their target language (an older
// build stored names, not codes); such a code is written back once at start.
export function targetLanguageMigrated(stored: unknown, normal: { targetLanguage: string }): boolean {
  const held = typeof stored === 'object' && stored !== null ? (stored as Record<string, unknown>).targetLanguage : undefined;
  return typeof held === 'string' && held.trim() !== '' && held !== normal.targetLanguage;
}
