// espeak-ng speaking a sentence into a WAV file. Its sound library starts a PulseAudio client
// even when it writes a file, and that client, without XDG_RUNTIME_DIR (CI has none), makes
// "pulse-<name>" in TMPDIR, links it from ~/.config/pulse, and leaves both. It gets a runtime
// folder of its own beside the file, removed once it has spoken. Answers spawnSync's result.

import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';

export function speakInto(wav, sentence) {
  const runtime = mkdtempSync(join(dirname(wav), 'espeak-runtime-'));
  try {
    return spawnSync('espeak-ng', ['-w', wav, sentence], { env: { ...process.env, XDG_RUNTIME_DIR: runtime } });
  } finally {
    rmSync(runtime, { recursive: true, force: true });
  }
}
