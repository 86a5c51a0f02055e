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

function inTree(files, check) {
  const tree = mkdtempSync(join(tmpdir(), 'velmora-graph-'));
  try {
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(dirname(join(tree, path)), { recursive: true });
      writeFileSync(join(tree, path), text);
    }
    check(tree);
  } finally {
    rmSync(tree, { recursive: true, force: true });
  }
}

test('the check sees an undeclared include, a declared one and one passed on by a public link', () => {
  const files = {
    'src/a/a.h': '#include "b/b.h"\n#include "c/c.h"\n#include "d/d.h"\n#include <e/e.h>\n',
    'src/a/inner/CMakeLists.txt': '',
    'src/a/inner/x.cpp': '#include "d/d.h"\n',
    'src/b/b.h': '',
    'src/c/c.h': '',
    'src/d/d.h': '',
  };
  const declarations = [
    'velmora_a\tsrc/a\t\tvelmora_b',
    'velmora_b\tsrc/b\tvelmora_c\tvelmora_d',
    'velmora_c\tsrc/c\t\t',
    'velmora_d\tsrc/d\t\t',
  ].join('\n');
  inTree(files, (tree) => {
    assert.deepEqual(undeclaredIncludes(tree, declarations), [
      'src/a/a.h:3: includes d/ (velmora_d), which velmora_a does not declare among its links',
    ]);
  });
});

// A quoted name is looked for in the including file's folder first, as the
// compiler does: "b/b.h" from src/a is a's own src/a/b/b.h, <b/b.h> is b's.
test('the check reads brackets, paths out of the folder and unbuilt headers, with platform/ and common/ as modules', () => {
  const files = {
    'src/a/a.h': [
      '#include "b/b.h"',
      '#include <b/b.h>',
      '#include "../c/c.h"',
      '#include "../a/b/b.h"',
      '#include "platform/p.h"',
      '#include <vector>',
      '#include <sys/types.h>',
      '#include "c/generated.h"',
      '',
    ].join('\n'),
    'src/a/a.cpp': '#include "a/a.h"\n#include "common/k.h"\n',
    'src/a/b/b.h': '',
    'src/b/b.h': '',
    'src/c/c.h': '',
    'src/d/d.h': '',
    'platform/p.h': '#include "common/k.h"\n',
    'common/k.h': '#include "platform/p.h"\n',
  };
  const declarations = [
    'velmora_a\tsrc/a\t\tvelmora_d',
    'velmora_b\tsrc/b\t\t',
    'velmora_c\tsrc/c\t\t',
    'velmora_d\tsrc/d\tvelmora_common\t',
    'velmora_platform\tplatform\tvelmora_common,Threads::Threads\tOpenSSL::Crypto',
    'velmora_common\tcommon\t\t',
  ].join('\n');
  inTree(files, (tree) => {
    assert.deepEqual(undeclaredIncludes(tree, declarations), [
      'src/a/a.h:2: includes b/ (velmora_b), which velmora_a does not declare among its links',
      'src/a/a.h:3: includes c/ (velmora_c), which velmora_a does not declare among its links',
      'src/a/a.h:5: includes platform/ (velmora_platform), which velmora_a does not declare among its links',
      'src/a/a.h:8: includes c/ (velmora_c), which velmora_a does not declare among its links',
      'common/k.h:1: includes platform/ (velmora_platform), which velmora_common does not declare among its links',
    ]);
  });
});
