// The one-way order of the page's folders. ui/README.md's folder table gives each folder of
// src/ (and each file at its top) a row; a source imports only from its own folder and from
// folders of lower rows, so that every arrow between folders runs down and a folder can be read
// knowing only those below it. Tests may import from anywhere (they set up what they test), and
// a folder of tests alone needs no row.

import { importGraph } from './importCycles.ts';

// A table line reads "| <row> | `<folder>/` | ..." or "| <row> | `<file>` | ...".
const TABLE_LINE = /^\|\s*(\d+)\s*\|\s*`([^`]+)`\s*\|/;
const TEST = /\.test\.tsx?$/;

// Each folder (without its slash) or top-level file of the table, and its row.
export function folderRows(readme: string): Map<string, number> {
  const rows = new Map<string, number>();
  for (const line of readme.split('\n')) {
    const match = TABLE_LINE.exec(line);
    if (match) rows.set(match[2]!.replace(/\/$/, ''), Number(match[1]));
  }
  return rows;
}

// The folder a source (relative to src/) belongs to, or the file itself at the top.
const folderOf = (file: string) => file.split('/')[0]!;

// Every import that runs against the order, and every source in a folder the table lacks,
// one text each.
export function importsAgainstOrder(graph: ReadonlyMap<string, readonly string[]>, rows: ReadonlyMap<string, number>): string[] {
  const findings: string[] = [];
  const unplaced = new Set<string>();
  for (const [file, targets] of graph) {
    if (TEST.test(file)) continue;
    const folder = folderOf(file);
    const row = rows.get(folder);
    if (row === undefined) {
      if (!unplaced.has(folder)) findings.push(`${folder} has no row in the folder table`);
      unplaced.add(folder);
      continue;
    }
    for (const target of targets) {
      const targetFolder = folderOf(target);
      if (targetFolder === folder) continue;
      const targetRow = rows.get(targetFolder);
      if (targetRow === undefined || targetRow < row) continue;
      findings.push(`${file} imports ${target}: ${folder} (row ${row}) may import only from rows below ${row}, and ${targetFolder} is in row ${targetRow}`);
    }
  }
  return findings;
}

export function folderOrderFindings(sourceRoot: string, readme: string): string[] {
  return importsAgainstOrder(importGraph(sourceRoot), folderRows(readme));
}
