import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { rolldown } from 'rolldown';
import { describe, expect, it } from 'vitest';
import { convertModuleWrappers, eagerModuleWrappers } from './eagerModuleWrappers.ts';

// Imports a module in a Node process of its own (the bundles are run as written, not through
// the test runner's loader) and answers what `read` makes of its exports, through JSON.
function runModule(url: string, read = '(module) => module'): unknown {
  const script = `const module = await import(${JSON.stringify(url)}); console.log(JSON.stringify(await (${read})(module)));`;
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(result.stderr);
  return JSON.parse(result.stdout);
}

function run(code: string): unknown {
  return runModule(`data:text/javascript;base64,${Buffer.from(code).toString('base64')}`);
}

describe('module wrappers become function expressions', () => {
  const helper = 'var o=(e,t)=>()=>(t||(e((t={exports:{}}).exports,t,t.exports),e=null),t.exports);';
  const esm = 'var s=(e,t)=>()=>(e&&(t=e(e=0)),t);';

  it.each([
    ['a CommonJS wrapper', `${helper}var f=o(((e,t)=>{t.exports={v:1}}));`, 'var f=o((function(e,t){t.exports={v:1}}));', 1],
    ['a one-parameter wrapper', `${helper}var f=o((e=>{e.v=1}));`, 'var f=o((function(e){e.v=1}));', 1],
    ['an ES module wrapper', `${esm}var a,g=s((()=>{a=1}));`, 'var a,g=s((function(){a=1}));', 1],
    // Its own `this` or `arguments` would differ in a function.
    ['a wrapper reading this', `${helper}var f=o(((e,t)=>{t.exports=this}));`, 'var f=o(((e,t)=>{t.exports=this}));', 0],
    ['a wrapper reading arguments', `${helper}var f=o((e=>{e.v=arguments}));`, 'var f=o((e=>{e.v=arguments}));', 0],
    ['an arrow inside reading this', `${helper}var f=o((e=>{e.v=()=>this}));`, 'var f=o((e=>{e.v=()=>this}));', 0],
    ['a function inside reading this', `${helper}var f=o((e=>{e.v=function(){return this}}));`, 'var f=o((function(e){e.v=function(){return this}}));', 1],
    ['an arrow passed to another function', `${helper}var q=(e,t)=>()=>e+t;var f=q((e=>{e.v=1}));`, 'var f=q((e=>{e.v=1}));', 0],
    ['an expression-bodied wrapper', `${helper}var f=o((e=>e.v=1));`, 'var f=o((e=>e.v=1));', 0],
  ])('%s', (_name, input, expected, count) => {
    const { code, converted } = convertModuleWrappers(input);
    expect(code).toContain(expected);
    expect(converted).toBe(count);
  });

  it('keeps what the modules export and when they run', () => {
    const input = `${helper}var log=[];var f=o(((e,t)=>{log.push('f');t.exports={v:1}}));log.push('top');export const first=f().v,again=f()===f(),order=log.join();`;
    const { code, converted } = convertModuleWrappers(input);
    expect(converted).toBe(1);
    expect(run(code)).toMatchObject({ first: 1, again: true, order: 'top,f' });
  });

  // The wrappers' shape is the bundler's: a new version that writes them otherwise shows here.
  // It bundles, minifies and starts a second Node, which can take longer than vitest's 5 s
  // default on a busy machine: a bound of its own.
  it("converts the bundler's own minified wrappers, in the first chunk and in one loaded later", async () => {
    const folder = mkdtempSync(join(tmpdir(), 'velmora-wrappers-'));
    try {
      // Two CommonJS modules in the first chunk, as in the interface, so that the helper is
      // declared once and shared; a third in a chunk of its own, which imports the helper.
      writeFileSync(join(folder, 'counter.cjs'), 'let count = 0;\nexports.next = function () { return ++count; };\n');
      writeFileSync(join(folder, 'twice.cjs'), 'module.exports = (value) => value * 2;\n');
      writeFileSync(join(folder, 'late.cjs'), 'exports.word = "late";\n');
      writeFileSync(join(folder, 'later.js'), "import { word } from './late.cjs';\nexport { word };\n");
      writeFileSync(
        join(folder, 'entry.js'),
        "import { next } from './counter.cjs';\nimport twice from './twice.cjs';\n" +
          "export const values = [next(), twice(next())];\nexport const later = import('./later.js');\n",
      );
      const bundle = await rolldown({ input: join(folder, 'entry.js'), plugins: [eagerModuleWrappers()] });
      const { output } = await bundle.write({ dir: join(folder, 'out'), format: 'es', minify: true });
      const chunks = output.filter((file) => file.type === 'chunk');
      // Each of the three modules' wrappers, wherever the bundler put it.
      const wrappers = chunks.flatMap((chunk) => chunk.code.match(/\(\(function\(\w*(,\w+)*\)\{/g) ?? []);
      expect(wrappers).toHaveLength(3);
      for (const chunk of chunks) expect(chunk.code).not.toMatch(/\(\(\(?\w*(,\w+)*\)?=>\{/);
      const entry = chunks.find((chunk) => chunk.isEntry)!;
      const url = pathToFileURL(join(folder, 'out', entry.fileName)).href;
      expect(runModule(url, 'async (module) => ({ values: module.values, word: (await module.later).word })')).toEqual({
        values: [1, 4],
        word: 'late',
      });
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  }, 60_000);
});
