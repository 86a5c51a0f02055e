// The table that route modules fill: HTTP handlers by method and path, WebSocket
// handlers by path. A route is either an exact path or a prefix; an exact match
// always wins, and among prefixes the longest one wins, so a service can take a
// whole subtree and still carve out special paths inside it.
//
// Two modules claiming the same method and path is a wiring mistake that would
// otherwise show up as one service silently answering for another; it throws
// when the route is added, which stops the server before it prints its port.

const ANY_METHOD = '*';

export class Router {
  #http = [];
  #ws = [];
  #reset_hooks = [];
  #module = '(server)';

  // Which module is registering; used only to name the culprit in conflicts.
  set_module(name) {
    this.#module = name;
  }

  // handler(request, response, context): `request` is the recorded request
  // (method, path, query, headers, body Buffer, text(), json()), `response`
  // is node's ServerResponse; context has send/json helpers.
  http(method, path, handler) {
    this.#add_http(method, { path, prefix: false }, handler);
    return this;
  }

  // Matches `prefix` itself and anything below it.
  http_prefix(method, prefix, handler) {
    this.#add_http(method, { path: prefix, prefix: true }, handler);
    return this;
  }

  get(path, handler) { return this.http('GET', path, handler); }
  post(path, handler) { return this.http('POST', path, handler); }
  put(path, handler) { return this.http('PUT', path, handler); }
  patch(path, handler) { return this.http('PATCH', path, handler); }
  delete(path, handler) { return this.http('DELETE', path, handler); }

  // handler(socket, request): `socket` is a `ws` WebSocket, already open.
  // options.handle_protocols(protocols: Set<string>, request) picks the
  // subprotocol to answer with (false for none); the default picks the first
  // one offered, as `ws` itself would.
  ws(path, handler, options = {}) {
    this.#add_ws({ path, prefix: false }, handler, options);
    return this;
  }

  ws_prefix(prefix, handler, options = {}) {
    this.#add_ws({ path: prefix, prefix: true }, handler, options);
    return this;
  }

  // Route modules that keep state between requests (sessions, counters,
  // uploaded files) register here so POST /__control/reset clears them too.
  on_reset(hook) {
    this.#reset_hooks.push(hook);
    return this;
  }

  run_reset_hooks() {
    for (const hook of this.#reset_hooks) hook();
  }

  match_http(method, path) {
    return best_match(this.#http.filter((r) => r.method === method || r.method === ANY_METHOD), path);
  }

  // True when some route exists for the path under another method; lets the
  // server tell "wrong method" from "no such path".
  has_http_path(path) {
    return best_match(this.#http, path) !== null;
  }

  match_ws(path) {
    return best_match(this.#ws, path);
  }

  #add_http(method, where, handler) {
    check_path(where.path);
    if (typeof handler !== 'function') throw new TypeError(`handler for ${where.path} is not a function`);
    const upper = method.toUpperCase();
    const clash = this.#http.find(
      (r) => r.method === upper && r.path === where.path && r.prefix === where.prefix,
    );
    if (clash) {
      throw new Error(`${this.#module}: ${upper} ${describe(where)} is already routed by ${clash.module}`);
    }
    this.#http.push({ method: upper, ...where, handler, module: this.#module });
  }

  #add_ws(where, handler, options) {
    check_path(where.path);
    if (typeof handler !== 'function') throw new TypeError(`handler for ${where.path} is not a function`);
    const clash = this.#ws.find((r) => r.path === where.path && r.prefix === where.prefix);
    if (clash) {
      throw new Error(`${this.#module}: WebSocket ${describe(where)} is already routed by ${clash.module}`);
    }
    this.#ws.push({ ...where, handler, options, module: this.#module });
  }
}

function check_path(path) {
  if (typeof path !== 'string' || !path.startsWith('/')) {
    throw new TypeError(`route path must start with "/": ${String(path)}`);
  }
  if (path.startsWith('/__control/') || path === '/__control') {
    throw new Error(`route path ${path} is reserved for the control API`);
  }
}

function describe(where) {
  return where.prefix ? `${where.path}*` : where.path;
}

// "/v1" as a prefix covers "/v1" and "/v1/x" but not "/v10": a prefix
// without a trailing slash stops at a segment boundary.
function prefix_covers(prefix, path) {
  if (!path.startsWith(prefix)) return false;
  return prefix.endsWith('/') || path.length === prefix.length || path[prefix.length] === '/';
}

function best_match(routes, path) {
  const exact = routes.find((r) => !r.prefix && r.path === path);
  if (exact) return exact;
  let best = null;
  for (const r of routes) {
    if (r.prefix && prefix_covers(r.path, path) && (!best || r.path.length > best.path.length)) best = r;
  }
  return best;
}
