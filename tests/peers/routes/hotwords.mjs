// The dictionary (personalization) service: the signed-in user's hot words, the account's
// polish switches, suggestion actions and generation corrections, in memory. Every answer is
// the service envelope {"code", "msg", "data"}.
//
//   GET  /api/v1/hot-words?page=&limit=&keyword=      the page of words (data: [HotWordItem])
//   POST /api/v1/hot-words                {word, addSource}   data: the new HotWordItem
//   POST /api/v1/multi-hot-words          [{word, addSource}]  data: [HotWordItem]
//   POST /api/v1/hot-words/<id>/update    {word}              data: the changed HotWordItem
//   POST /api/v1/hot-words/<id>/delete                        data: true
//   POST /api/v1/hot-words/batch-delete   {hotWordIds}        data: HotWordBatchDeleteResult
//   POST /api/v1/hot-words/import         multipart: "file" (text), "addSource"
//                                                             data: HotWordImportResult
//   GET  /api/v1/config                                       data: {polish: {...}}
//   POST /api/v1/config                   {polish: patch}     data: {polish: {...}} after the patch
//   POST /api/v1/personalization/generations/<id>/correction  code 0, no data
//   POST /api/v1/personalization/corrections/<id>/suggestion-action   code 0, no data
//
// An unknown hot-word id answers 404 with code 404. Tests read what arrived through
//   GET /hotwords-control/state   {"words", "polish", "corrections": [{generationId, body}],
//                                  "suggestions": [{correctionId, body}]}
// and script failures with /__control/script like any other route.

import { send_json } from '../lib/respond.mjs';

let state = fresh_state();

function fresh_state() {
  return {
    next_id: 1,
    words: [],
    polish: { smartPolishEnabled: true, removeTrailingPeriod: false },
    corrections: [],
    suggestions: [],
  };
}

const ok = (res, data) => send_json(res, 200, data === undefined ? { code: 0, msg: '' } : { code: 0, msg: '', data });
const refuse = (res, status, code, msg) => send_json(res, status, { code, msg });

function add_word(word, add_source) {
  const item = { addSource: add_source, hotWordId: `hw${state.next_id++}`, word, source: 'USER', editable: true };
  state.words.push(item);
  return item;
}

function find(id) { return state.words.find((item) => item.hotWordId === id); }

// The text of the "file" part and the "addSource" field of a multipart body.
function read_form(request) {
  const type = request.headers['content-type'] ?? '';
  const boundary = /boundary=(.+)$/.exec(type)?.[1];
  if (!boundary) return null;
  const fields = {};
  for (const part of request.body.toString('utf8').split(`--${boundary}`)) {
    const name = /name="([^"]*)"/.exec(part)?.[1];
    const start = part.indexOf('\r\n\r\n');
    if (!name || start < 0) continue;
    fields[name] = part.slice(start + 4).replace(/\r\n$/, '');
  }
  return fields;
}

export default function register(router) {
  router.on_reset(() => { state = fresh_state(); });

  router.get('/hotwords-control/state', (request, res) => send_json(res, 200, {
    words: state.words, polish: state.polish, corrections: state.corrections, suggestions: state.suggestions,
  }));

  router.get('/api/v1/hot-words', (request, res) => {
    const page = Number(request.query.page ?? 0);
    const limit = Number(request.query.limit ?? 20);
    const keyword = request.query.keyword;
    const matching = state.words.filter((item) => keyword === undefined || item.word.includes(keyword));
    ok(res, matching.slice(page * limit, page * limit + limit));
  });

  router.post('/api/v1/hot-words', (request, res) => {
    const { word, addSource } = request.json();
    ok(res, add_word(word, addSource));
  });

  router.post('/api/v1/multi-hot-words', (request, res) => {
    ok(res, request.json().map(({ word, addSource }) => add_word(word, addSource)));
  });

  router.post('/api/v1/hot-words/batch-delete', (request, res) => {
    const ids = request.json().hotWordIds;
    const before = state.words.length;
    state.words = state.words.filter((item) => !ids.includes(item.hotWordId));
    ok(res, { deleted: true, deletedCount: before - state.words.length, hotWordIds: ids });
  });

  router.post('/api/v1/hot-words/import', (request, res) => {
    const form = read_form(request);
    if (!form || form.file === undefined) return refuse(res, 400, 400, 'no file');
    const lines = form.file.replace(/^\uFEFF/, '').split(/\r?\n/);
    const result = { totalLines: lines.length, createdCount: 0, duplicateCount: 0, failedCount: 0, failures: [] };
    lines.forEach((line, index) => {
      const word = line.trim();
      if (word === '') {
        result.failedCount += 1;
        result.failures.push({ line: index + 1, word, code: 'EMPTY', message: '空行' });
      } else if (state.words.some((item) => item.word === word)) {
        result.duplicateCount += 1;
      } else {
        add_word(word, form.addSource ?? 'MANUAL');
        result.createdCount += 1;
      }
    });
    ok(res, result);
  });

  router.http_prefix('POST', '/api/v1/hot-words/', (request, res) => {
    const match = /^\/api\/v1\/hot-words\/([^/]+)\/(update|delete)$/.exec(request.path);
    if (!match) return refuse(res, 404, 404, 'not found');
    const item = find(match[1]);
    if (!item) return refuse(res, 404, 404, '词条不存在');
    if (match[2] === 'update') {
      item.word = request.json().word;
      return ok(res, item);
    }
    state.words = state.words.filter((other) => other !== item);
    return ok(res, true);
  });

  router.get('/api/v1/config', (request, res) => ok(res, { polish: state.polish }));
  router.post('/api/v1/config', (request, res) => {
    Object.assign(state.polish, request.json().polish);
    ok(res, { polish: state.polish });
  });

  router.http_prefix('POST', '/api/v1/personalization/', (request, res) => {
    const correction = /^\/api\/v1\/personalization\/generations\/([^/]+)\/correction$/.exec(request.path);
    if (correction) {
      state.corrections.push({ generationId: correction[1], body: request.json() });
      return ok(res);
    }
    const suggestion = /^\/api\/v1\/personalization\/corrections\/([^/]+)\/suggestion-action$/.exec(request.path);
    if (suggestion) {
      state.suggestions.push({ correctionId: suggestion[1], body: request.json() });
      return ok(res);
    }
    return refuse(res, 404, 404, 'not found');
  });
}
