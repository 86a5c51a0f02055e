// The hot-word suggestion document at its largest expected size, 500 completed event ids and
// 50 corrections of 20 words each: reading it from its stored text and writing it whole, as
// the recorder window does after every change ("name value unit" per line, median of 101 runs
// after 20 warm-up runs, in Node's V8 on the document module as the page bundles it).

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL, fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { build } = await import(pathToFileURL(path.join(root, 'ui', 'node_modules', 'vite', 'dist', 'node', 'index.js')).href);

const folder = await mkdtemp(path.join(tmpdir(), 'velmora-bench-hotwords-'));
try {
  await build({
    configFile: false,
    logLevel: 'silent',
    build: {
      outDir: folder,
      emptyOutDir: true,
      target: 'node20',
      lib: { entry: path.join(root, 'ui', 'src', 'hotwords', 'document.ts'), formats: ['es'], fileName: () => 'document.js' },
    },
  });
  const { readDocument, writeDocument } = await import(pathToFileURL(path.join(folder, 'document.js')).href);

  const corrections = {};
  for (let c = 0; c < 50; c++) {
    const words = {};
    for (let w = 0; w < 20; w++) {
      const word = `Suggested term ${c}-${w}`;
      words[word.toLowerCase()] = {
        key: word.toLowerCase(),
        word,
        desiredIncluded: true,
        status: w % 3 === 0 ? 'retry-lookup' : 'ready',
        provenance: 'created-by-job',
        item: { hotWordId: `hw-${c}-${w}-0123456789abcdef`, word, source: 'USER', addSource: 'AUTO', editable: true },
        toastPending: w % 2 === 0,
        retry: w % 3 === 0 ? { attempts: 2, nextAttemptAt: 1_790_000_000_000, code: 'NETWORK_ERROR' } : undefined,
      };
    }
    corrections[`correction-${c}-0123456789abcdef`] = {
      correctionId: `correction-${c}-0123456789abcdef`,
      desiredRevision: 3,
      ackedRevision: 2,
      toastReady: true,
      events: { [`event-${c}-a`]: { eventId: `event-${c}-a`, revision: 3 } },
      words,
      actionRetry: { attempts: 1, nextAttemptAt: 1_790_000_000_000, code: 'NETWORK_ERROR', revision: 3 },
      updatedAt: 1_790_000_000_000 + c,
    };
  }
  const completedEventIds = Array.from({ length: 500 }, (_, i) => `event-${i}-0123456789abcdef0123`);
  const document = { version: 2, accounts: { 'account:bench-user': { completedEventIds, corrections, vocabularyRevision: 812 } } };
  const raw = writeDocument(readDocument(JSON.stringify(document)));
  if (Object.keys(readDocument(raw).accounts['account:bench-user'].corrections).length !== 50) throw new Error('the document did not read back whole');

  const median = (run) => {
    for (let i = 0; i < 20; i++) run();
    const times = [];
    for (let i = 0; i < 101; i++) {
      const start = performance.now();
      run();
      times.push(performance.now() - start);
    }
    return times.sort((a, b) => a - b)[50];
  };
  const parsed = readDocument(raw);
  console.log(`hot_word_document_bytes ${raw.length} bytes`);
  console.log(`hot_word_document_read_ms ${median(() => readDocument(raw)).toFixed(3)} ms`);
  console.log(`hot_word_document_write_ms ${median(() => writeDocument(parsed)).toFixed(3)} ms`);
} finally {
  await rm(folder, { recursive: true, force: true });
}
