// Runs the page tests (tests/pages/) with node's test runner, at least two files
// at a time. The runner's own choice is one fewer than the processors, which is
// one file at a time on two: the files mostly wait on their pages, and one at a
// time took half again as long there (282 s against 187 s for two).
import { spawn } from 'node:child_process';
import { availableParallelism } from 'node:os';
import { fileURLToPath } from 'node:url';

const folder = fileURLToPath(new URL('../tests/pages/', import.meta.url));
const concurrency = Math.max(2, availableParallelism() - 1);
const child = spawn(process.execPath, ['--test', `--test-concurrency=${concurrency}`, folder], { stdio: 'inherit' });
child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
