// @vitest-environment node
// The page's lists of the program's commands and the shell's operations are written by the build
// from the C++ tables; a list kept in the sources that no longer matches its table is stale, and
// the type check would be reading the old names.
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { afterEach, describe, expect, it } from 'vitest';

const run = promisify(execFile);
const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const PROGRAM = path.resolve(UI, '..');

const folders: string[] = [];
afterEach(async () => {
  await Promise.all(folders.splice(0).map((folder) => rm(folder, { recursive: true, force: true })));
});

async function folder(): Promise<string> {
  const made = await mkdtemp(path.join(tmpdir(), 'window-commands-'));
  folders.push(made);
  return made;
}

async function write(script: string, source: string): Promise<string> {
  const output = path.join(await folder(), 'list.ts');
  await run(process.execPath, [path.join(UI, 'scripts', script), source, output]);
  return readFile(output, 'utf8');
}

// A dispatch file of the shell's form, with `rows` as its table.
function dispatchSource(rows: string): string {
  return `
const std::unordered_map<std::string_view, Operation>& window_operations() {
  static const std::unordered_map<std::string_view, Operation> operations = {
      // Registration keeps no state {here}.
${rows}
  };
  return operations;
}
constexpr std::string_view kEventEmit = "plugin:event|emit";
constexpr std::string_view kEventEmitTo = "plugin:event|emit_to";
void run_event_command(Shell& shell, Invocation& invocation, const json& args) {
  auto event = string_argument(args, "event", invocation.command);
  if (invocation.command == kEventEmit) {
    shell.emit_all(event.value(), payload_of(args));
    return;
  }
  auto target = string_argument(args, "target", invocation.command);
}
bool run_app_command(const AppIdentity& identity, Invocation& invocation) {
  if (command == "plugin:app|name") answer = &identity.name;
  return true;
}`;
}

describe("the page's generated lists", () => {
  it.each([
    ['write-window-command-list.mjs', 'src/shell/dispatch.cpp', 'src/windowCommands.generated.ts'],
    ['write-command-list.mjs', 'src/app/commands.cpp', 'src/commands.generated.ts'],
  ])('%s writes what the sources hold', async (script, table, list) => {
    const written = await write(script, path.join(PROGRAM, table));
    expect(written, `rebuild velmora_ui to rewrite ui/${list}`).toBe(await readFile(path.join(UI, list), 'utf8'));
  });

  it("list every operation with the arguments its row reads and checks", async () => {
    const source = path.join(await folder(), 'dispatch.cpp');
    await writeFile(
      source,
      dispatchSource(`
      {"plugin:window|minimize", [](const Call& call) { settle(call.reply, call.shell.minimize(call.label)); }},
      {"plugin:window|at",
       [](const Call& call) {
         auto x = call.args.find("x");
         auto on = call.args.find("on");
         if (x == call.args.end() || !x->is_number() || !on->is_boolean()) return;
       }},`),
    );
    const written = await write('write-window-command-list.mjs', source);
    const rows = written.split('\n').filter((line) => line.startsWith("  '"));
    expect(rows).toEqual([
      "  'plugin:window|minimize': Record<string, never>;",
      "  'plugin:window|at': { x: number; on: boolean };",
      "  'plugin:app|name': Record<string, never>;",
      "  'plugin:event|emit': { event: string; payload?: unknown };",
      "  'plugin:event|emit_to': { target: string; event: string; payload?: unknown };",
    ]);
  });

  it.each([
    ['an argument read without its type checked', `{"plugin:window|raw", [](const Call& call) { auto v = call.args.find("v"); use(*v); }},`, 'plugin:window|raw reads "v" without checking its type'],
    ['arguments read another way', `{"plugin:window|whole", [](const Call& call) { use(call.args); }},`, 'plugin:window|whole reads its arguments'],
    ['a row without its name', `{kName, [](const Call& call) {}},`, 'does not start with its name'],
  ])('stop the build at %s', async (_case, rows, message) => {
    const source = path.join(await folder(), 'dispatch.cpp');
    await writeFile(source, dispatchSource(rows));
    await expect(write('write-window-command-list.mjs', source)).rejects.toMatchObject({ stderr: expect.stringContaining(message) });
  });
});
