// Build step: the two language tables must hold the same keys in the same order, and every key
// the interface looks up by a literal uiText("...") call must exist in both. Fails the build
// (exit 1) with one line per fault.
//
// check-ui-text.mjs [--tables <folder with zh.json and en.json>] [--src <folder to scan>]

import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at === -1 ? fallback : path.resolve(process.argv[at + 1]);
}

const tablesDir = option('--tables', path.join(uiDir, 'src', 'i18n'));
const srcDir = option('--src', path.join(uiDir, 'src'));

const KEY = /^[A-Za-z][A-Za-z0-9]*\.[A-Za-z0-9_-]+$/;
const PLACEHOLDER = /\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g;
// uiText('key' ...) or uiText("key" ...), also across a line break after the parenthesis.
const LOOKUP = /\buiText\(\s*(['"])([^'"\\\n]+)\1/g;

async function sourceFiles(folder) {
  const files = [];
  for (const entry of await readdir(folder, { withFileTypes: true })) {
    const file = path.join(folder, entry.name);
    if (entry.isDirectory()) files.push(...(await sourceFiles(file)));
    else if (/\.(ts|tsx)$/.test(entry.name) && !/\.test\.(ts|tsx)$/.test(entry.name)) files.push(file);
  }
  return files;
}

function placeholders(text) {
  return [...text.matchAll(PLACEHOLDER)].map((match) => match[1]).sort().join(',');
}

const faults = [];
const tables = {};
for (const language of ['zh', 'en']) {
  const file = path.join(tablesDir, `${language}.json`);
  try {
    tables[language] = JSON.parse(await readFile(file, 'utf8'));
  } catch (error) {
    faults.push(`${file}: cannot read the table: ${error.message}`);
  }
}

if (tables.zh && tables.en) {
  const zhKeys = Object.keys(tables.zh);
  const enKeys = Object.keys(tables.en);
  for (const key of zhKeys) if (!(key in tables.en)) faults.push(`en.json lacks ${key}`);
  for (const key of enKeys) if (!(key in tables.zh)) faults.push(`zh.json lacks ${key}`);
  if (faults.length === 0 && zhKeys.join('\n') !== enKeys.join('\n')) {
    const at = zhKeys.findIndex((key, index) => key !== enKeys[index]);
    faults.push(`the tables list their keys in different orders, first at ${zhKeys[at]} / ${enKeys[at]}`);
  }
  for (const [language, table] of Object.entries(tables)) {
    for (const [key, text] of Object.entries(table)) {
      if (!KEY.test(key)) faults.push(`${language}.json: malformed key ${key}`);
      if (typeof text !== 'string' || text.length === 0) faults.push(`${language}.json: ${key} has no text`);
    }
  }
  for (const key of zhKeys) {
    if (key in tables.en && typeof tables.zh[key] === 'string' && typeof tables.en[key] === 'string') {
      if (placeholders(tables.zh[key]) !== placeholders(tables.en[key])) {
        faults.push(`${key}: the two texts fill different placeholders`);
      }
    }
  }

  for (const file of await sourceFiles(srcDir)) {
    const source = await readFile(file, 'utf8');
    for (const match of source.matchAll(LOOKUP)) {
      const key = match[2];
      const line = source.slice(0, match.index).split('\n').length;
      const where = `${path.relative(srcDir, file)}:${line}`;
      if (!(key in tables.zh)) faults.push(`${where}: uiText looks up ${key}, which zh.json lacks`);
      if (!(key in tables.en)) faults.push(`${where}: uiText looks up ${key}, which en.json lacks`);
    }
  }
}

if (faults.length > 0) {
  for (const fault of faults) console.error(`check-ui-text: ${fault}`);
  process.exit(1);
}
