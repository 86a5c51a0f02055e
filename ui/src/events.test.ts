// @vitest-environment node
// The page's event names are kept by hand: this compares them with the names the program's
// sources spell, so that a renamed, added or dropped event fails here rather than going unheard.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { HOST_EVENTS, PAGE_EVENTS, UNSENT_EVENTS } from './events.ts';

const UI_SOURCES = path.dirname(fileURLToPath(import.meta.url));
const PROGRAM_SOURCES = path.resolve(UI_SOURCES, '../../src');

// Literals of the event names' shape that name something else.
const NOT_EVENTS = new Set(['ms-settings:privacy-microphone', 'velmora://localhost']);
const EVENT_SHAPE = /^([a-z][a-z-]*:[a-z][a-z-]*|velmora:\/\/[a-z-]+)$/;

function filesUnder(folder: string, keep: (name: string) => boolean): string[] {
  return readdirSync(folder, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile() && keep(entry.name))
    .map((entry) => path.join(entry.parentPath, entry.name));
}

// The contents of a C++ text's ordinary string literals, outside comments; raw strings (which
// carry JSON texts here, never an event's name) are skipped whole.
function stringLiterals(text: string): string[] {
  const found: string[] = [];
  let index = 0;
  while (index < text.length) {
    const c = text[index];
    const next = text[index + 1];
    if (c === '/' && next === '/') {
      index = text.indexOf('\n', index);
      if (index < 0) break;
    } else if (c === '/' && next === '*') {
      index = text.indexOf('*/', index + 2);
      if (index < 0) break;
      index += 2;
    } else if (c === 'R' && next === '"' && !/\w/.test(text[index - 1] ?? '')) {
      const open = text.indexOf('(', index);
      const delimiter = text.slice(index + 2, open);
      index = text.indexOf(`)${delimiter}"`, open);
      if (index < 0) break;
      index += delimiter.length + 2;
    } else if (c === "'" && /[0-9A-Fa-f]/.test(text[index - 1] ?? '') && /[0-9A-Fa-f]/.test(next ?? '')) {
      // A digit separator (20'000).
      index += 1;
    } else if (c === '"' || c === "'") {
      let end = index + 1;
      let content = '';
      while (end < text.length && text[end] !== c) {
        if (text[end] === '\\') end += 1;
        content += text[end];
        end += 1;
      }
      if (c === '"') found.push(content);
      index = end + 1;
    } else {
      index += 1;
    }
  }
  return found;
}

function programEventNames(): Set<string> {
  const names = new Set<string>();
  for (const file of filesUnder(PROGRAM_SOURCES, (name) => /\.(cpp|h)$/.test(name))) {
    for (const literal of stringLiterals(readFileSync(file, 'utf8'))) {
      if (EVENT_SHAPE.test(literal) && !NOT_EVENTS.has(literal)) names.add(literal);
    }
  }
  return names;
}

describe("the page's event names", () => {
  it('read string literals outside comments and raw strings', () => {
    const text = [
      '// "in:comment" /* "not:either" */',
      'emit_all("settings:changed", R"({"kind":"x:y"})");',
      "char quote = '\"'; const char* s = \"a\\\"b:c\"; int n = 20'000;",
      '/* "block:comment"\n */ constexpr char kEvent[] = "velmora://resize";',
    ].join('\n');
    expect(stringLiterals(text)).toEqual(['settings:changed', 'a"b:c', 'velmora://resize']);
  });

  it("are, for the program's events, the names its sources send", () => {
    const sent = programEventNames();
    expect([...sent].sort()).toEqual([...HOST_EVENTS].sort());
  });

  it('leave the events between pages and those nobody sends to the pages alone', () => {
    const sent = programEventNames();
    for (const name of [...PAGE_EVENTS, ...UNSENT_EVENTS]) expect(sent.has(name), name).toBe(false);
    const pageSources = filesUnder(UI_SOURCES, (name) => /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && name !== 'events.ts');
    const pageText = pageSources.map((file) => readFileSync(file, 'utf8')).join('\n');
    for (const name of PAGE_EVENTS) expect(pageText.includes(`'${name}'`), `${name} is sent by a page`).toBe(true);
  });

  it('are each in one list, once', () => {
    const all = [...HOST_EVENTS, ...PAGE_EVENTS, ...UNSENT_EVENTS];
    expect(new Set(all).size).toBe(all.length);
  });
});
