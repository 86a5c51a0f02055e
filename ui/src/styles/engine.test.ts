// @vitest-environment node
// The program's web engine is Qt WebEngine 6.4, which is Chromium 102; the page tests drive
// Debian's newer Chromium, so a declaration only a newer engine knows passes there and is dropped
// in the program, leaving a colour transparent or a rule unapplied. Each feature below names the
// first Chromium that draws it; any of them in the interface's style sheets fails.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const ENGINE_CHROMIUM = 102;

interface Feature {
  name: string;
  since: number;
  pattern: RegExp;
}

const FEATURES: Feature[] = [
  { name: 'color-mix()', since: 111, pattern: /\bcolor-mix\(/ },
  { name: 'oklch(), oklab(), lab(), lch() or color()', since: 111, pattern: /(?<![\w-])(oklch|oklab|lab|lch|color)\(/ },
  { name: 'light-dark()', since: 123, pattern: /\blight-dark\(/ },
  { name: 'relative colour syntax', since: 119, pattern: /\b(rgba?|hsla?|hwb)\(\s*from\b/ },
  { name: ':has()', since: 105, pattern: /:has\(/ },
  { name: ':nth-child(… of …)', since: 111, pattern: /:nth-(last-)?child\([^)]*\bof\b/ },
  { name: ':modal', since: 105, pattern: /:modal\b/ },
  { name: ':user-valid or :user-invalid', since: 119, pattern: /:user-(in)?valid\b/ },
  { name: '@container or a container property', since: 105, pattern: /@container\b|\bcontainer(-type|-name)?\s*:/ },
  { name: 'container query units', since: 105, pattern: /\d(cqw|cqh|cqi|cqb|cqmin|cqmax)\b/ },
  { name: 'dynamic, small and large viewport units', since: 108, pattern: /\d[dsl]v(h|w|i|b|min|max)\b/ },
  { name: 'media query ranges', since: 104, pattern: /@media[^{]*\(\s*[\w-]+\s*[<>]=?/ },
  { name: 'the translate, rotate and scale properties', since: 104, pattern: /(^|[;{\s])(translate|rotate|scale)\s*:/ },
  { name: 'text-wrap', since: 114, pattern: /\btext-wrap\s*:/ },
  { name: 'subgrid', since: 117, pattern: /\bsubgrid\b/ },
  { name: '@starting-style', since: 117, pattern: /@starting-style\b/ },
  { name: '@scope', since: 118, pattern: /@scope\b/ },
  { name: 'scrollbar-width or scrollbar-color', since: 121, pattern: /\bscrollbar-(width|color)\s*:/ },
  { name: 'field-sizing', since: 123, pattern: /\bfield-sizing\s*:/ },
  { name: 'anchor positioning', since: 125, pattern: /\b(anchor-name|position-anchor|position-try[\w-]*)\s*:|@position-try\b|\banchor\(/ },
  { name: 'scroll-driven animations', since: 115, pattern: /\b(animation-timeline|scroll-timeline[\w-]*|view-timeline[\w-]*)\s*:/ },
  { name: 'trigonometric and stepped value functions', since: 111, pattern: /(?<![\w-])(sin|cos|tan|asin|acos|atan2?|round|mod|rem|pow|sqrt|hypot|log|exp)\(/ },
];

// Comments and quoted strings stripped, with their newlines kept, so lines still count true.
function stripCommentsAndStrings(css: string): string {
  return css.replace(/\/\*[\s\S]*?\*\/|"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'/g, (match) => match.replace(/[^\n]/g, ' '));
}

// Rules nested in style rules (with or without "&"): a block opened inside a style rule's block.
function nestedRuleLines(css: string): number[] {
  const lines: number[] = [];
  const stack: ('at' | 'style')[] = [];
  let start = 0;
  let line = 1;
  for (let at = 0; at < css.length; at += 1) {
    const char = css[at];
    if (char === '\n') line += 1;
    if (char === '{') {
      const prelude = css.slice(start, at).trim();
      if (stack.at(-1) === 'style') lines.push(line);
      stack.push(prelude.startsWith('@') ? 'at' : 'style');
      start = at + 1;
    } else if (char === '}') {
      stack.pop();
      start = at + 1;
    } else if (char === ';') {
      start = at + 1;
    }
  }
  return lines;
}

// Every feature too new for the engine in one style sheet, as "file:line: feature (Chromium N)".
function tooNewFor(engine: number, file: string, source: string): string[] {
  const css = stripCommentsAndStrings(source);
  const found: string[] = [];
  css.split('\n').forEach((text, index) => {
    for (const feature of FEATURES) {
      if (feature.since > engine && feature.pattern.test(text)) found.push(`${file}:${index + 1}: ${feature.name} (Chromium ${feature.since})`);
    }
    if (text.includes('&')) found.push(`${file}:${index + 1}: nesting (Chromium 112)`);
  });
  for (const line of nestedRuleLines(css)) found.push(`${file}:${line}: nesting (Chromium 112)`);
  return [...new Set(found)];
}

const SOURCES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function styleSheets(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) return styleSheets(full);
    return entry.name.endsWith('.css') ? [full] : [];
  });
}

describe("the style sheets as the program's engine reads them", () => {
  it('use nothing the engine does not draw', () => {
    const sheets = styleSheets(SOURCES);
    expect(sheets.length).toBeGreaterThan(0);
    const found = sheets.flatMap((sheet) => tooNewFor(ENGINE_CHROMIUM, path.relative(SOURCES, sheet), readFileSync(sheet, 'utf8')));
    expect(found).toEqual([]);
  });

  it.each([
    ['a mixed colour', '.a { background: color-mix(in srgb, red 20%, blue); }', 'color-mix()'],
    ['a wide-gamut colour', '.a { color: oklch(70% 0.1 200); }', 'oklch(), oklab(), lab(), lch() or color()'],
    ['a parent selector', '.a:has(> .b) { color: red; }', ':has()'],
    ['a container query', '@container (min-width: 10px) { .a { color: red; } }', '@container or a container property'],
    ['a dynamic viewport height', '.a { height: 100dvh; }', 'dynamic, small and large viewport units'],
    ['a media range', '@media (width >= 600px) { .a { color: red; } }', 'media query ranges'],
    ['a nested rule with "&"', '.a { color: red; &:hover { color: blue; } }', 'nesting'],
    ['a nested rule without "&"', '.a {\n  color: red;\n  .b { color: blue; }\n}', 'nesting'],
    ['a translate property', '.a { translate: 10px 0; }', 'the translate, rotate and scale properties'],
  ])('finds %s', (_name, css, feature) => {
    expect(tooNewFor(ENGINE_CHROMIUM, 'x.css', css).map((entry) => entry.replace(/^x\.css:\d+: | \(Chromium \d+\)$/g, ''))).toContain(feature);
  });

  it.each([
    ['a rule inside a media query', '@media (max-width: 600px) { .a { color: red; } }'],
    ['a keyframe list', '@keyframes spin { from { transform: rotate(0deg); } to { transform: rotate(1turn); } }'],
    ['rgba, a transform and a mixed word in a comment', '/* no color-mix here */ .a { color: rgba(0, 0, 0, .5); transform: translate(1px, 2px) scale(2); }'],
    ['a font name that looks like a function', ".a { font-family: 'color(x)', sans-serif; content: '&'; }"],
    ['a gradient that names a colour word', '.a { background: linear-gradient(to right, #000 85%, transparent); }'],
  ])('passes %s', (_name, css) => {
    expect(tooNewFor(ENGINE_CHROMIUM, 'x.css', css)).toEqual([]);
  });
});
