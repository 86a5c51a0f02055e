// What tests steer through /__control/: canned responses that take precedence
// over the routes, and the log of every request the services saw.
//
//   POST /__control/script    {"method": "POST", "path": "/x", "responses": [Canned, ...]}
//                             or {"scripts": [that, ...]}; replaces the queue of each
//                             method+path named. Canned is
//                             {"status": 503, "headers": {...}, "json": any | "body": "text"
//                              | "bodyBase64": "...", "delayMs": 250, "drop": false}
//                             "drop": true closes the connection without an answer.
//                             A queue for GET+path also answers WebSocket upgrades
//                             there, so handshake failures can be scripted.
//   GET  /__control/script    {"pending": [{"method", "path", "remaining"}, ...]}, to check
//                             that a test used every response it queued.
//   GET  /__control/requests  {"requests": [Recorded, ...]} in arrival order;
//                             ?method=&path= narrow it.
//   POST /__control/reset     forgets scripts, requests and route state.

export class ScriptBook {
  #queues = new Map();

  set(method, path, responses) {
    const queue = responses.map(normalise_canned);
    this.#queues.set(key(method, path), { method: method.toUpperCase(), path, queue });
  }

  // Takes the next canned response for method+path, or null when none is left
  // (the route answers from then on).
  take(method, path) {
    const entry = this.#queues.get(key(method, path));
    if (!entry || entry.queue.length === 0) return null;
    return entry.queue.shift();
  }

  pending() {
    return [...this.#queues.values()]
      .filter((e) => e.queue.length > 0)
      .map((e) => ({ method: e.method, path: e.path, remaining: e.queue.length }));
  }

  clear() {
    this.#queues.clear();
  }
}

export class RequestLog {
  #entries = [];
  #next_seq = 1;

  add(entry) {
    this.#entries.push({ seq: this.#next_seq++, ...entry });
  }

  list({ method, path } = {}) {
    return this.#entries.filter(
      (e) => (!method || e.method === method.toUpperCase()) && (!path || e.path === path),
    );
  }

  clear() {
    this.#entries = [];
    this.#next_seq = 1;
  }
}

// A JSON-safe copy of a request for the log: the body as text when it is valid
// UTF-8, base64 otherwise, so binary uploads (audio, archives) survive intact.
export function to_log_entry(request) {
  const text = decode_utf8(request.body);
  return {
    method: request.method,
    path: request.path,
    query: request.query,
    headers: request.headers,
    ...(request.upgrade ? { upgrade: 'websocket' } : {}),
    ...(text === null
      ? { body: request.body.toString('base64'), bodyEncoding: 'base64' }
      : { body: text, bodyEncoding: 'text' }),
  };
}

export class ControlError extends Error {
  constructor(message) {
    super(message);
    this.status = 400;
  }
}

// Validates one entry of POST /__control/script; the thrown message goes back
// to the test, which is where a typo in a script should surface.
export function parse_script(entry) {
  if (!entry || typeof entry !== 'object') throw new ControlError('script entry must be an object');
  const { method, path, responses } = entry;
  if (typeof method !== 'string' || method === '') throw new ControlError('script needs "method"');
  if (typeof path !== 'string' || !path.startsWith('/')) throw new ControlError('script needs "path" starting with "/"');
  if (!Array.isArray(responses)) throw new ControlError('script needs "responses" (an array)');
  return { method: method.toUpperCase(), path, responses };
}

function normalise_canned(canned) {
  if (!canned || typeof canned !== 'object') throw new ControlError('each response must be an object');
  const bodies = ['json', 'body', 'bodyBase64'].filter((k) => k in canned);
  if (bodies.length > 1) throw new ControlError(`response has more than one body: ${bodies.join(', ')}`);
  const status = canned.status ?? 200;
  if (!Number.isInteger(status) || status < 100 || status > 599) {
    throw new ControlError(`response status out of range: ${status}`);
  }
  const delay_ms = canned.delayMs ?? 0;
  if (typeof delay_ms !== 'number' || delay_ms < 0) throw new ControlError('delayMs must be a number >= 0');
  const headers = { ...(canned.headers ?? {}) };
  let body = Buffer.alloc(0);
  if ('json' in canned) {
    body = Buffer.from(JSON.stringify(canned.json));
    if (!has_header(headers, 'content-type')) headers['content-type'] = 'application/json';
  } else if ('body' in canned) {
    if (typeof canned.body !== 'string') throw new ControlError('"body" must be a string');
    body = Buffer.from(canned.body, 'utf8');
  } else if ('bodyBase64' in canned) {
    if (typeof canned.bodyBase64 !== 'string') throw new ControlError('"bodyBase64" must be a string');
    body = Buffer.from(canned.bodyBase64, 'base64');
  }
  return { status, headers, body, delay_ms, drop: canned.drop === true };
}

function has_header(headers, name) {
  return Object.keys(headers).some((k) => k.toLowerCase() === name);
}

function key(method, path) {
  return `${method.toUpperCase()} ${path}`;
}

const strict_utf8 = new TextDecoder('utf-8', { fatal: true });

function decode_utf8(buffer) {
  try {
    return strict_utf8.decode(buffer);
  } catch {
    return null;
  }
}
