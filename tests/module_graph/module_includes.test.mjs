import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { undeclaredIncludes } from './module_includes.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

test('every module includes only the modules its links declare', () => {
  const declarations = process.env.VELMORA_MODULE_DECLARATIONS;
  assert.ok(declarations, 'VELMORA_MODULE_DECLARATIONS names the file the build writes');
  const findings = undeclaredIncludes(root, readFileSync(declarations, 'utf8'));
  assert.deepEqual(findings, []);
});

test('the check sees an undeclared include, a declared one and one passed on by a public link', () => {
  const tree = mkdtempSync(join(tmpdir(), 'velmora-graph-'));
  try {
    const write = (path, text) => {
      mkdirSync(dirname(join(tree, path)), { recursive: true });
      writeFileSync(join(tree, path), text);
    };
    write('src/a/a.h', '#include "b/b.h"\n#include "c/c.h"\n#include "d/d.h"\n#include <e/e.h>\n');
    write('src/a/inner/CMakeLists.txt', '');
    write('src/a/inner/x.cpp', '#include "d/d.h"\n');
    write('src/b/b.h', '');
    write('src/c/c.h', '');
    write('src/d/d.h', '');
    const declarations = [
      'velmora_a\tsrc/a\t\tvelmora_b',
      'velmora_b\tsrc/b\tvelmora_c\tvelmora_d',
      'velmora_c\tsrc/c\t\t',
      'velmora_d\tsrc/d\t\t',
    ].join('\n');
    assert.deepEqual(undeclaredIncludes(tree, declarations), [
      'src/a/a.h:3: includes d/ (velmora_d), which velmora_a does not declare among its links',
    ]);
  } finally {
    rmSync(tree, { recursive: true, force: true });
  }
});
