// Every test of a build tree belongs to exactly one layer (its ctest label),
// so that `ctest -L <layer>` and the layers named in the README cover all of
// them: lists the tests that have none, more than one, or one not named here.
//
//   node tests/support/layers.mjs <ctest> <build tree> <layer>...

import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const [ctest, tree, ...layers] = process.argv.slice(2);
if (!ctest || !tree || layers.length === 0) {
  process.stderr.write('usage: node tests/support/layers.mjs <ctest> <build tree> <layer>...\n');
  process.exit(2);
}
// This runs as one of the tree's tests, and a ctest in the tree itself would replace the run's
// Testing/Temporary/LastTest.log, which the scripts read failures from when the run ends: the
// listing runs in a folder of its own whose test file only names the tree's.
function listTests() {
  const folder = mkdtempSync(join(tmpdir(), 'velmora-layers-'));
  try {
    const quoted = resolve(tree).replace(/[\\"$]/g, (c) => `\\${c}`);
    writeFileSync(join(folder, 'CTestTestfile.cmake'), `subdirs("${quoted}")\n`);
    return JSON.parse(execFileSync(ctest, ['--show-only=json-v1'], { cwd: folder, maxBuffer: 256 << 20, encoding: 'utf8' }));
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}
const listing = listTests();
const faults = [];
for (const test of listing.tests) {
  const labels = test.properties?.find((property) => property.name === 'LABELS')?.value ?? [];
  if (labels.length !== 1 || !layers.includes(labels[0])) {
    faults.push(`${test.name}: ${labels.length === 0 ? 'no layer' : labels.join(', ')}`);
  }
}
if (faults.length > 0) {
  process.stdout.write(`${faults.length} of ${listing.tests.length} tests not in exactly one of the layers ${layers.join(', ')}:\n`);
  process.stdout.write(`${faults.slice(0, 50).join('\n')}\n`);
  process.exit(1);
}
process.stdout.write(`${listing.tests.length} tests, each in one of the layers ${layers.join(', ')}\n`);
