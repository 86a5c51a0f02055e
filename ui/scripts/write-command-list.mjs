// Writes the page's list of program commands from the program's command table.
//
//   node scripts/write-command-list.mjs <commands.cpp> <commands.generated.ts>
//
// The table in src/app/commands.cpp is the one source of the command names: the build runs
// this before the page's type check, so a page that calls a renamed or removed command fails
// to build. Each row's argument keys come with it (their TypeScript types where the C++ type
// has a plain JSON counterpart, `unknown` for records and enumerations). The output is
// rewritten only when its text changes, so an edit elsewhere in commands.cpp rebuilds nothing.
// A row this script cannot read stops the build with the row's text: the table's own
// argument forms are read from the same file, so a new form needs no change here.

import { listScript, writeIfChanged } from './cpp-text.mjs';

const { text, output, fail, balanced } = listScript('write-command-list', '<commands.cpp> <commands.generated.ts>');

// Splits at the commas outside brackets and template arguments.
function topLevel(list) {
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let index = 0; index < list.length; index += 1) {
    const c = list[index];
    if (c === '(' || c === '<') depth += 1;
    else if (c === ')' || c === '>') depth -= 1;
    else if (c === ',' && depth === 0) {
      parts.push(list.slice(start, index));
      start = index + 1;
    }
  }
  parts.push(list.slice(start));
  return parts.map((part) => part.trim()).filter((part) => part !== '');
}

// The table's named argument forms: `constexpr auto text(std::string_view key) { return
// arg<std::string>(key); }` gives text -> (std::string, the caller's key); a form without a
// parameter names its key itself.
const forms = new Map();
for (const match of text.matchAll(
  /constexpr auto (\w+)\(([^)]*)\)\s*\{\s*return arg<(.+?)>\((\w+|"[^"]*")\);\s*\}/g,
)) {
  const [, name, parameter, type, key] = match;
  forms.set(name, { type, key: key.startsWith('"') ? key.slice(1, -1) : null, takesKey: parameter.trim() !== '' });
}

function tsType(cppType) {
  const type = cppType.trim();
  const vector = /^std::vector<(.+)>$/.exec(type);
  if (vector) return `${tsType(vector[1])}[]`;
  if (type === 'std::string') return 'string';
  if (type === 'bool') return 'boolean';
  if (/^(std::)?u?int(8|16|32|64)_t$|^(int|long|double|float|unsigned)$/.test(type)) return 'number';
  return 'unknown';
}

function argument(item, row) {
  let type;
  let key;
  const direct = /^arg<(.+)>\("([^"]*)"\)$/s.exec(item);
  const named = /^(\w+)\((?:"([^"]*)")?\)$/.exec(item);
  if (direct) {
    [, type, key] = direct;
  } else if (named && forms.has(named[1])) {
    const form = forms.get(named[1]);
    type = form.type;
    key = form.takesKey ? named[2] : form.key;
  }
  if (type === undefined || key === undefined || key === null) fail(`argument \`${item}\` of row ${row} is not one the table declares`);
  const optional = /^std::optional<(.+)>$/s.exec(type.trim());
  if (optional) return `${key}?: ${tsType(optional[1])} | null`;
  return `${key}: ${tsType(type)}`;
}

const tableStart = text.indexOf('kCommands[] = {');
if (tableStart < 0) fail('no command table (kCommands[] = {)');
const table = balanced(text.indexOf('{', tableStart), '{', '}');
const tableOffset = text.indexOf(table, tableStart);

const rows = [];
for (const match of table.matchAll(/\brow\(/g)) {
  const open = tableOffset + match.index + match[0].length - 1;
  const parts = topLevel(balanced(open, '(', ')'));
  const name = /^"([a-z0-9_]+)"$/.exec(parts[0] ?? '')?.[1];
  const argList = /^args\((.*)\)$/s.exec(parts[1] ?? '')?.[1];
  if (name === undefined || argList === undefined) fail(`a row that does not start with its name and args(...): row(${parts.join(', ')})`);
  rows.push({ name, args: topLevel(argList).map((item) => argument(item, name)) });
}
if (rows.length === 0) fail('the command table has no rows');

const lines = [
  '// The program\'s commands and their arguments, written by scripts/write-command-list.mjs from',
  '// the command table in src/app/commands.cpp when velmora is built: change the table, not this',
  '// file. `invoke` takes only these names, so a page calling a command the table no longer has',
  '// fails the type check.',
  '',
  'export interface CommandArgs {',
  ...rows.map(({ name, args }) => `  ${name}: ${args.length === 0 ? 'Record<string, never>' : `{ ${args.join('; ')} }`};`),
  '}',
  '',
  'export type CommandName = keyof CommandArgs;',
  '',
  '// One call: a command\'s name with its arguments (a rest parameter of this type checks both).',
  'export type CommandCall = { [C in CommandName]: [command: C, args?: CommandArgs[C]] }[CommandName];',
  '',
];
writeIfChanged(output, lines.join('\n'));
