// Writes the page's list of the shell's window operations from the shell's dispatch table.
//
//   node scripts/write-window-command-list.mjs <dispatch.cpp> <windowCommands.generated.ts>
//
// src/shell/dispatch.cpp is the one source of these names: the table `window_operations()`
// (the window operations and event registration), the program's name and version it answers
// itself (`run_app_command`) and the event sends, "plugin:event|emit" and
// "plugin:event|emit_to". The build runs this before the page's type check, so a page calling an
// operation the shell no longer offers fails to build. An argument comes with its row where the
// row reads it (`auto x = call.args.find("x")`) and checks its JSON type (`x->is_number()`); a
// read this script cannot type stops the build with the row's name. The output is rewritten only
// when its text changes.

import { balanced as balancedText, listScript, writeIfChanged } from './cpp-text.mjs';

const { text, output, fail, balanced } = listScript('write-window-command-list', '<dispatch.cpp> <windowCommands.generated.ts>');

// The body of the first function whose head matches `head` (a regular expression).
function functionBody(head, what) {
  const match = head.exec(text);
  if (match === null) fail(`no ${what}`);
  return balanced(text.indexOf('{', match.index + match[0].length - 1), '{', '}');
}

const jsonChecks = { is_boolean: 'boolean', is_number: 'number', is_string: 'string' };

// The arguments a row reads: each `auto v = call.args.find("key")` with the check of v's type.
function rowArguments(name, body) {
  const args = [];
  for (const [, variable, key] of body.matchAll(/auto (\w+) = call\.args\.find\("([^"]+)"\)/g)) {
    const check = new RegExp(`\\b${variable}->(is_boolean|is_number|is_string)\\(\\)`).exec(body);
    if (check === null) fail(`${name} reads "${key}" without checking its type`);
    args.push(`${key}: ${jsonChecks[check[1]]}`);
  }
  if (/call\.args\b(?!\.find\(|\.end\(\))/.test(body)) fail(`${name} reads its arguments in a way this script does not know`);
  return args;
}

const rows = [];

const operations = functionBody(/window_operations\(\)\s*\{/, 'table window_operations()');
const tableStart = operations.indexOf('operations = {');
if (tableStart < 0) fail('window_operations() holds no `operations = {` table');
const tableOpen = operations.indexOf('{', tableStart);
const table = balancedText(operations, tableOpen, '{', '}');
if (table === null) fail('the window_operations() table does not balance');
for (let index = 0; index < table.length; index += 1) {
  const c = table[index];
  if (c === '"') {
    index = table.indexOf('"', index + 1);
  } else if (c === '/' && table[index + 1] === '/') {
    index = table.indexOf('\n', index);
  } else if (c === '{') {
    const entry = balancedText(table, index, '{', '}');
    if (entry === null) fail('a row of window_operations() does not balance');
    const name = /^\s*"(plugin:[a-z]+\|[a-z_]+)"\s*,/.exec(entry)?.[1];
    if (name === undefined) fail(`a row of window_operations() that does not start with its name: {${entry.slice(0, 80)}`);
    rows.push({ name, args: rowArguments(name, entry) });
    index += entry.length + 1;
  }
}
if (rows.length === 0) fail('the window_operations() table has no rows');

// The program's own name and version, which the shell answers itself.
const app = functionBody(/bool run_app_command\([^)]*\)\s*\{/, 'function run_app_command');
for (const [, name] of app.matchAll(/command == "(plugin:app\|[a-z_]+)"/g)) rows.push({ name, args: [] });

// The event sends: the arguments read before the `emit` branch returns are both sends', those
// read after it only `emit_to`'s; `payload_of` reads the optional payload.
const constant = (name) => new RegExp(`constexpr std::string_view ${name} = "([^"]+)";`).exec(text)?.[1];
const emitName = constant('kEventEmit');
const emitToName = constant('kEventEmitTo');
if (emitName === undefined || emitToName === undefined) fail('no kEventEmit / kEventEmitTo names');
const events = functionBody(/void run_event_command\([^)]*\)\s*\{/, 'function run_event_command');
const branch = events.indexOf('if (invocation.command == kEventEmit)');
if (branch < 0) fail('run_event_command has no `emit` branch');
const stringArguments = (part) => [...part.matchAll(/string_argument\(args, "([^"]+)"/g)].map((m) => `${m[1]}: string`);
const payload = /payload_of\(args\)/.test(events) ? ['payload?: unknown'] : [];
rows.push({ name: emitName, args: [...stringArguments(events.slice(0, branch)), ...payload] });
rows.push({
  name: emitToName,
  args: [...stringArguments(events.slice(branch)), ...stringArguments(events.slice(0, branch)), ...payload],
});

const lines = [
  "// The shell's window operations and event sends with their arguments, written by",
  '// scripts/write-window-command-list.mjs from src/shell/dispatch.cpp when velmora is built:',
  '// change the shell, not this file. `invoke` takes only these names and the program\'s commands,',
  '// so a page calling an operation the shell no longer offers fails the type check.',
  '',
  'export interface WindowCommandArgs {',
  ...rows.map(({ name, args }) => `  '${name}': ${args.length === 0 ? 'Record<string, never>' : `{ ${args.join('; ')} }`};`),
  '}',
  '',
  'export type WindowCommandName = keyof WindowCommandArgs;',
  '',
  '// One call: an operation\'s name with its arguments (a rest parameter of this type checks both).',
  'export type WindowCommandCall = {',
  '  [C in WindowCommandName]: [command: C, args?: WindowCommandArgs[C]];',
  '}[WindowCommandName];',
  '',
];
writeIfChanged(output, lines.join('\n'));
