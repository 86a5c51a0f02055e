// The bundler wraps each CommonJS module (React and react-dom among them) and each lazily
// evaluated ES module in a callback passed to a small runtime helper, `helper(((exports,
// module) => {...}))`. The parentheses ask V8 to compile the callback at once, since it runs
// at start. The V8 of Qt WebEngine 6.4 (Chromium 102) heeds them only around a `function`
// expression: an arrow is pre-parsed with the script and parsed again in full on its first
// call, so react-dom's 200 KB were parsed twice in every window's cold start. Here the wrapped
// arrows become function expressions, which every V8 compiles once. A callback that uses
// `this` or `arguments` of its own is left as it is (a function would give it another one).

import type { Plugin } from 'vite';
import { parseAst } from 'rolldown/parseAst';

type Node = { type: string; start: number; end: number; [key: string]: unknown };

function isNode(value: unknown): value is Node {
  return typeof value === 'object' && value !== null && typeof (value as Node).type === 'string';
}

function children(node: Node): Node[] {
  const found: Node[] = [];
  for (const [key, value] of Object.entries(node)) {
    if (key === 'start' || key === 'end' || key === 'type') continue;
    if (Array.isArray(value)) {
      for (const item of value) if (isNode(item)) found.push(item);
    } else if (isNode(value)) {
      found.push(value);
    }
  }
  return found;
}

// Whether an arrow's body reads the `this` or `arguments` it shares with its surroundings;
// a nested function (not an arrow) has its own, so its body does not count.
function usesOuterBindings(node: Node): boolean {
  if (node.type === 'ThisExpression' || node.type === 'Super' || node.type === 'MetaProperty') return true;
  if (node.type === 'Identifier' && node.name === 'arguments') return true;
  if (node.type === 'FunctionExpression' || node.type === 'FunctionDeclaration') return false;
  // A class body has its own `this` too, but its computed keys and heritage do not.
  if (node.type === 'ClassBody') return false;
  return children(node).some(usesOuterBindings);
}

// The runtime's wrapper helpers, `(fn, res) => () => (...)`: a function of the callback that
// answers the module's getter. Told apart from other arrows returning arrows by what they do:
// the CommonJS one makes `{ exports: {} }`, the ES one calls the callback with `fn = 0`.
function isWrapperHelper(text: string): boolean {
  const compact = text.replace(/\s+/g, '');
  const shape = /^\((\w+),(\w+)\)=>\(\)=>\(/.exec(compact);
  if (shape === null) return false;
  const callback = shape[1];
  return compact.includes('{exports:{}}') || compact.includes(`${callback}(${callback}=0)`);
}

const runtimeHelperNames = new Set(['__commonJS', '__commonJSMin', '__esm', '__esmMin']);

export function convertModuleWrappers(code: string): { code: string; converted: number } {
  const program = parseAst(code) as unknown as Node;
  const helpers = new Set<string>();
  const calls: Node[] = [];
  const visit = (node: Node) => {
    // A chunk that is not the first imports the helpers from it, under the runtime's names.
    if (node.type === 'ImportSpecifier') {
      const local = node.local as Node;
      if (runtimeHelperNames.has(local.name as string)) helpers.add(local.name as string);
    }
    if (node.type === 'VariableDeclarator') {
      const id = node.id as Node;
      const init = node.init as Node | null;
      if (id.type === 'Identifier' && init && init.type === 'ArrowFunctionExpression') {
        if (isWrapperHelper(code.slice(init.start, init.end))) helpers.add(id.name as string);
      }
    }
    if (node.type === 'CallExpression') calls.push(node);
    for (const child of children(node)) visit(child);
  };
  visit(program);

  const edits: { start: number; end: number; text: string }[] = [];
  for (const call of calls) {
    const callee = call.callee as Node;
    const args = call.arguments as Node[];
    if (callee.type !== 'Identifier' || !helpers.has(callee.name as string) || args.length !== 1) continue;
    const arrow = args[0];
    if (arrow === undefined || arrow.type !== 'ArrowFunctionExpression' || arrow.async) continue;
    const body = arrow.body as Node;
    if (body.type !== 'BlockStatement' || usesOuterBindings(body)) continue;
    const params = arrow.params as Node[];
    const first = params[0];
    const last = params[params.length - 1];
    const list = first === undefined || last === undefined ? '' : code.slice(first.start, last.end);
    edits.push({ start: arrow.start, end: body.start, text: `function(${list})` });
  }
  edits.sort((a, b) => b.start - a.start);
  let result = code;
  for (const edit of edits) result = result.slice(0, edit.start) + edit.text + result.slice(edit.end);
  return { code: result, converted: edits.length };
}

export function eagerModuleWrappers(): Plugin {
  return {
    name: 'velmora-eager-module-wrappers',
    apply: 'build',
    // Before minification, which keeps the functions, and before the chunks' names take the
    // hashes of their contents. The build ships no source maps, so none is kept.
    renderChunk(code) {
      const { code: converted, converted: count } = convertModuleWrappers(code);
      return count === 0 ? null : { code: converted, map: null };
    },
  };
}
