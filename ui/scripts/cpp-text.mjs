// Reading C++ source text for the scripts that write the page's lists from the program's tables.

import { readFileSync, writeFileSync } from 'node:fs';

// The text between the bracket at `from` and its matching closing bracket, skipping string
// literals; null when the brackets do not balance.
export function balanced(text, from, open, close) {
  let depth = 0;
  for (let index = from; index < text.length; index += 1) {
    const c = text[index];
    if (c === '"') {
      index = text.indexOf('"', index + 1);
      if (index < 0) break;
    } else if (c === open) {
      depth += 1;
    } else if (c === close) {
      depth -= 1;
      if (depth === 0) return text.slice(from + 1, index);
    }
  }
  return null;
}

// A list-writing script's command line (`<source> <output>`): the source's text, the output's
// path, and `fail` and `balanced` (of the source's text) that stop the script naming the source.
export function listScript(name, usage) {
  const [source, output] = process.argv.slice(2);
  if (source === undefined || output === undefined) {
    console.error(`usage: ${name}.mjs ${usage}`);
    process.exit(2);
  }
  const fail = (message) => {
    console.error(`${name}: ${source}: ${message}`);
    process.exit(1);
  };
  const text = readFileSync(source, 'utf8');
  return {
    text,
    output,
    fail,
    balanced: (from, open, close) => {
      const inner = balanced(text, from, open, close);
      if (inner === null) fail(`unbalanced ${open}${close} at offset ${from}`);
      return inner;
    },
  };
}

// Writes `text` to `output` only when it differs, so that nothing downstream rebuilds for an
// edit of the source that leaves the list as it was.
export function writeIfChanged(output, text) {
  let current = null;
  try {
    current = readFileSync(output, 'utf8');
  } catch {
    current = null;
  }
  if (current !== text) writeFileSync(output, text);
}
