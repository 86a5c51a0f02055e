// Every test of a build tree belongs to exactly one layer (its ctest label),
// so that `ctest -L <layer>` and the layers named in the README cover all of
// them: lists the tests that have none, more than one, or one not named here.
//
//   node tests/support/layers.mjs <ctest> <build tree> <layer>...

import { execFileSync } from 'node:child_process';

const [ctest, tree, ...layers] = process.argv.slice(2);
if (!ctest || !tree || layers.length === 0) {
  process.stderr.write('usage: node tests/support/layers.mjs <ctest> <build tree> <layer>...\n');
  process.exit(2);
}
const listing = JSON.parse(execFileSync(ctest, ['--show-only=json-v1'], { cwd: tree, maxBuffer: 256 << 20, encoding: 'utf8' }));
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
