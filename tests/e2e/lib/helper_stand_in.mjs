// The input helper's stand-in for a velmora placed in a folder of its own: "travik.exe" beside
// the program is a shell script that velmora starts as its helper (through VELMORA_WINE_COMMAND,
// here /bin/sh). It says it is ready, swallows what velmora writes to it, and writes each line
// the test says to velmora, as the real helper reports the user's keys.

import { appendFileSync, chmodSync, copyFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { placeProgram, velmoraBinary } from './velmora.mjs';

const SCRIPT = `dir=$(dirname "$0")
exec 4<&0
cat <&4 > /dev/null &
printf 'ready\\t2\\r\\n'
# Ends with this shell, so that no process outlives the helper velmora ended.
tail -n +1 --pid=$$ -f "$dir/travik.say" | while IFS= read -r line; do printf '%s\\r\\n' "$line"; done
`;

// Places velmora with the stand-in in `folder`; answers the program's path, the environment that
// makes velmora start it, and `say(line)`.
export function withHelperStandIn(folder) {
  const binary = placeProgram(folder);
  copyFileSync(join(dirname(velmoraBinary()), 'vendor.dat'), join(folder, 'vendor.dat'));
  const said = join(folder, 'travik.say');
  writeFileSync(said, '');
  writeFileSync(join(folder, 'travik.exe'), SCRIPT);
  chmodSync(join(folder, 'travik.exe'), 0o755);
  return {
    binary,
    env: { VELMORA_WINE_COMMAND: '/bin/sh' },
    say: (line) => appendFileSync(said, `${line}\n`),
  };
}
