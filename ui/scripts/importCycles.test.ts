import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it } from 'vitest';
import { importCycles, importGraph } from './importCycles.ts';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

describe('the page sources', () => {
  it('import one another without a circle', () => {
    expect(importCycles(importGraph(path.join(uiDir, 'src')))).toEqual([]);
  });
});

describe('the import circle check', () => {
  let folder = '';
  afterEach(() => {
    if (folder !== '') rmSync(folder, { recursive: true, force: true });
    folder = '';
  });

  function tree(files: Record<string, string>): string {
    folder = mkdtempSync(path.join(tmpdir(), 'import-cycles-'));
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
      writeFileSync(path.join(folder, name), text);
    }
    return folder;
  }

  it.each([
    [
      'a type-only circle across folders',
      {
        'a/window.tsx': "import { Page } from '../b/page.tsx';\nexport type View = { n: number };",
        'b/page.tsx': "import type { View } from '../a/window.tsx';\nexport const Page = 1;",
      },
      [['a/window.tsx', 'b/page.tsx', 'a/window.tsx']],
    ],
    [
      'a re-export, a dynamic import and an import without its extension',
      {
        'one.ts': "export * from './two.ts';",
        'two.ts': "export const load = () => import('./three');",
        'three.ts': "import { x } from './one.ts';\nexport const y = x;",
      },
      [['one.ts', 'two.ts', 'three.ts', 'one.ts']],
    ],
    ['a file importing itself', { 'self.ts': "import { me } from './self.ts';\nexport const me = 1;" }, [['self.ts', 'self.ts']]],
    [
      'two separate circles, the shortest way round each',
      {
        'p.ts': "import './q.ts';\nimport './r.ts';",
        'q.ts': "import './p.ts';",
        'r.ts': "import './q.ts';",
        'x.ts': "import './y.ts';",
        'y.ts': "import './x.ts';",
      },
      [
        ['p.ts', 'q.ts', 'p.ts'],
        ['x.ts', 'y.ts', 'x.ts'],
      ],
    ],
    [
      'a chain, packages, assets and a missing file',
      {
        'top.ts': "import React from 'react';\nimport './mid.ts';\nimport table from './zh.json';\nimport './gone.ts';",
        'mid.ts': "import './leaf.ts';\nimport icon from './icon.svg?url';",
        'leaf.ts': 'export {};',
        'zh.json': '{}',
        'icon.svg': '<svg/>',
      },
      [],
    ],
  ])('%s', (_name, files, cycles) => {
    expect(importCycles(importGraph(tree(files)))).toEqual(cycles);
  });
});
