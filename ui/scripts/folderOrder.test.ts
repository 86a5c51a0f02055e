import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { folderOrderFindings, folderRows, importsAgainstOrder } from './folderOrder.ts';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

describe('the page sources', () => {
  it('import only down the folder table of ui/README.md', () => {
    const readme = readFileSync(path.join(uiDir, 'README.md'), 'utf8');
    expect(folderOrderFindings(path.join(uiDir, 'src'), readme)).toEqual([]);
  });
});

describe('the folder order check', () => {
  const readme = [
    'Text before the table, with `a/` in it.',
    '',
    '| row | folder | job |',
    '|---|---|---|',
    '| 3 | `window/` | a window |',
    '| 2 | `feature/` | a feature |',
    '| 2 | `other/` | another feature in the same row |',
    '| 1 | `bridge.ts` | a file at the top of src/ |',
    '| 1 | `base/` | the bottom |',
  ].join('\n');

  it('reads each folder and top-level file with its row, and nothing outside the table', () => {
    expect([...folderRows(readme)]).toEqual([
      ['window', 3],
      ['feature', 2],
      ['other', 2],
      ['bridge.ts', 1],
      ['base', 1],
    ]);
  });

  it.each([
    ['imports down the table and inside a folder', { 'window/Window.tsx': ['feature/hook.ts', 'bridge.ts', 'window/parts.tsx'], 'window/parts.tsx': [], 'feature/hook.ts': ['base/types.ts'], 'base/types.ts': [], 'bridge.ts': [] }, []],
    [
      'an import up the table',
      { 'base/types.ts': ['window/Window.tsx'], 'window/Window.tsx': [] },
      ['base/types.ts imports window/Window.tsx: base (row 1) may import only from rows below 1, and window is in row 3'],
    ],
    [
      'an import between two folders of one row, either way',
      { 'feature/hook.ts': ['other/x.ts'], 'other/x.ts': ['feature/y.ts'], 'feature/y.ts': [] },
      [
        'feature/hook.ts imports other/x.ts: feature (row 2) may import only from rows below 2, and other is in row 2',
        'other/x.ts imports feature/y.ts: other (row 2) may import only from rows below 2, and feature is in row 2',
      ],
    ],
    [
      'a top-level file importing up',
      { 'bridge.ts': ['feature/hook.ts'], 'feature/hook.ts': [] },
      ['bridge.ts imports feature/hook.ts: bridge.ts (row 1) may import only from rows below 1, and feature is in row 2'],
    ],
    ['a test importing up, which sets up what it tests', { 'base/types.test.ts': ['window/Window.tsx'], 'window/Window.tsx': [] }, []],
    [
      'folders the table lacks, each named once, where a folder of tests alone needs none',
      { 'stray/a.ts': ['base/types.ts'], 'stray/b.ts': [], 'loose.ts': [], 'lost/c.test.ts': [], 'base/types.ts': ['stray/a.ts'] },
      ['stray has no row in the folder table', 'loose.ts has no row in the folder table'],
    ],
  ])('%s', (_name, graph, findings) => {
    expect(importsAgainstOrder(new Map(Object.entries(graph)), folderRows(readme))).toEqual(findings);
  });
});
