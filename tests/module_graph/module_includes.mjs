// Which of velmora's modules include a module their links do not declare.
//
// The modules share one include path (src/ and the repository root), so the
// compiler accepts any "<module>/<file>.h" from anywhere, in quotes or in
// angle brackets, and a path that climbs out of the including folder
// ("../tray/tray.h") just as well; only the declared links say which
// neighbours a module may lean on, and a module that includes past them
// builds by luck of the link order. A module may include what it links
// (PUBLIC or PRIVATE) and what those links pass on through their own PUBLIC
// links, as CMake's usage requirements do. platform/ and common/ are modules
// of this kind too, beside src/'s.
import { readFileSync, readdirSync, existsSync, statSync } from 'node:fs';
import { join, relative, dirname, basename, resolve, sep } from 'node:path';

// declarationsText: one module a line, "target\tfolder\tpublic,...\tprivate,..."
// as the build writes it (src/CMakeLists.txt).
export function readDeclarations(declarationsText) {
  const modules = new Map();
  for (const line of declarationsText.split('\n')) {
    if (!line.trim()) continue;
    const [target, folder, publicLinks = '', privateLinks = ''] = line.split('\t');
    const list = (text) => text.split(',').filter(Boolean);
    modules.set(target, { target, folder, public: list(publicLinks), private: list(privateLinks) });
  }
  return modules;
}

function publicClosure(modules, target, seen = new Set()) {
  if (seen.has(target)) return seen;
  seen.add(target);
  for (const link of modules.get(target)?.public ?? []) publicClosure(modules, link, seen);
  return seen;
}

export function allowedTargets(modules, target) {
  const module = modules.get(target);
  const allowed = new Set([target]);
  for (const link of [...module.public, ...module.private]) {
    for (const reached of publicClosure(modules, link)) allowed.add(reached);
  }
  return allowed;
}

// The module's own files: its folder, less any subfolder that is a target of
// its own (src/shell/qt).
function* sourceFiles(folder, top = true) {
  if (!top && existsSync(join(folder, 'CMakeLists.txt'))) return;
  const entries = readdirSync(folder, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1));
  for (const entry of entries) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) yield* sourceFiles(path, false);
    else if (/\.(h|hpp|cpp|cc|inl)$/.test(entry.name)) yield path;
  }
}

function isFile(path) {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

// The name an include spells a module by: "tray" for src/tray, "platform"
// for platform/.
const spelledName = (folder) => (folder.startsWith('src/') ? basename(folder) : folder);

// Every include of an undeclared module, as "file:line: ..." texts.
export function undeclaredIncludes(root, declarationsText) {
  const modules = readDeclarations(declarationsText);
  const byFolder = new Map([...modules.values()].map((module) => [module.folder, module]));
  const bySpelledName = new Map([...modules.values()].map((module) => [spelledName(module.folder), module]));

  // The module a file of the tree belongs to; none for a file outside every
  // module or in a subfolder that is a target of its own.
  const moduleOfFile = (file) => {
    const parts = relative(root, file).split(sep);
    for (let length = parts.length - 1; length > 0; length -= 1) {
      const folder = parts.slice(0, length).join('/');
      if (byFolder.has(folder)) return byFolder.get(folder);
      if (existsSync(join(root, folder, 'CMakeLists.txt'))) return undefined;
    }
    return undefined;
  };

  // As the compiler looks: a quoted name in the including file's folder
  // first, then on the include path. A name found nowhere (a generated
  // header) is taken by its first folder's name.
  const includedModule = (file, bracket, name) => {
    const folders = [...(bracket === '"' ? [dirname(file)] : []), join(root, 'src'), root];
    for (const folder of folders) {
      const candidate = resolve(folder, name);
      if (isFile(candidate)) return moduleOfFile(candidate);
    }
    if (name.startsWith('.')) return undefined;
    return bySpelledName.get(name.split('/')[0]);
  };

  const findings = [];
  for (const module of modules.values()) {
    if (!existsSync(join(root, module.folder))) continue;
    const allowed = allowedTargets(modules, module.target);
    for (const file of sourceFiles(join(root, module.folder))) {
      const lines = readFileSync(file, 'utf8').split('\n');
      lines.forEach((text, index) => {
        const include = /^\s*#\s*include\s*([<"])([^>"]+)[>"]/.exec(text);
        if (!include || !include[2].includes('/')) return;
        const included = includedModule(file, include[1], include[2]);
        if (!included || allowed.has(included.target)) return;
        findings.push(`${relative(root, file)}:${index + 1}: includes ${spelledName(included.folder)}/ ` +
          `(${included.target}), which ${module.target} does not declare among its links`);
      });
    }
  }
  return findings;
}
