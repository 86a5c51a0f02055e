// Which of velmora's modules include a module their links do not declare.
//
// The modules share one include path (src/), so the compiler accepts any
// "<module>/<file>.h" from anywhere; only the declared links say which
// neighbours a module may lean on, and a module that includes past them
// builds by luck of the link order. A module may include what it links
// (PUBLIC or PRIVATE) and what those links pass on through their own PUBLIC
// links, as CMake's usage requirements do.
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join, relative, basename } from 'node:path';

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
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) yield* sourceFiles(path, false);
    else if (/\.(h|hpp|cpp|cc)$/.test(entry.name)) yield path;
  }
}

// Every include of an undeclared module, as "file:line: ..." texts.
export function undeclaredIncludes(root, declarationsText) {
  const modules = readDeclarations(declarationsText);
  const byFolderName = new Map();
  for (const module of modules.values()) {
    if (module.folder.startsWith('src/')) byFolderName.set(basename(module.folder), module.target);
  }
  const findings = [];
  for (const module of modules.values()) {
    if (!module.folder.startsWith('src/')) continue;
    const allowed = allowedTargets(modules, module.target);
    for (const file of sourceFiles(join(root, module.folder))) {
      const lines = readFileSync(file, 'utf8').split('\n');
      lines.forEach((text, index) => {
        const include = /^\s*#\s*include\s*"([^"/]+)\//.exec(text);
        if (!include) return;
        const included = byFolderName.get(include[1]);
        if (!included || allowed.has(included)) return;
        findings.push(`${relative(root, file)}:${index + 1}: includes ${include[1]}/ (${included}), ` +
          `which ${module.target} does not declare among its links`);
      });
    }
  }
  return findings;
}
