// Local stand-ins for velmora's remote services: one HTTP + WebSocket server on
// 127.0.0.1, with the services as route modules under routes/.
//
//   node server.mjs [--port N] [--routes a,b] [--ignore-stdin] [--tls-cert F --tls-key F]
//
// With --tls-cert and --tls-key (PEM files, made by a test's throw-away CA)
// it speaks HTTPS and WSS instead; the PORT line is the same.
//
// The first line on stdout is "PORT <n>" once the server accepts connections;
// nothing else is ever written to stdout (console.log goes to stderr), so a
// test can read that one line and leave the pipe alone.
//
// The server ends on SIGTERM, SIGINT, and when its stdin reaches end of file:
// a test harness holds the write end of a pipe, so a harness that crashes still
// takes its stand-in down. --ignore-stdin is for running it by hand in the
// background, where stdin is /dev/null.

import { createServer, STATUS_CODES } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { readFileSync } from 'node:fs';
import { readdir } from 'node:fs/promises';
import { parseArgs } from 'node:util';
import { WebSocketServer } from 'ws';

import { Router } from './lib/router.mjs';
import { ScriptBook, RequestLog, ControlError, parse_script, to_log_entry } from './lib/control.mjs';
import { send, send_json, send_error } from './lib/respond.mjs';

const HOST = '127.0.0.1';
const CONTROL_PREFIX = '/__control/';
const ROUTES_DIR = new URL('./routes/', import.meta.url);
const FORCED_EXIT_MS = 2000;

// stdout carries the PORT line only; route modules that log must not corrupt it.
console.log = console.error;
console.info = console.error;
console.debug = console.error;

function fail(message, code = 2) {
  process.stderr.write(`peers: ${message}\n`);
  process.exit(code);
}

function parse_command_line(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      options: {
        port: { type: 'string', default: '0' },
        routes: { type: 'string' },
        'ignore-stdin': { type: 'boolean', default: false },
        'tls-cert': { type: 'string' },
        'tls-key': { type: 'string' },
      },
      strict: true,
      allowPositionals: false,
    });
  } catch (error) {
    fail(`${error.message}\nusage: node server.mjs [--port N] [--routes a,b] [--ignore-stdin] [--tls-cert F --tls-key F]`);
  }
  const port = Number(parsed.values.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) fail(`bad --port: ${parsed.values.port}`);
  const routes = parsed.values.routes === undefined
    ? null
    : parsed.values.routes.split(',').map((s) => s.trim()).filter((s) => s !== '');
  const tls_cert = parsed.values['tls-cert'];
  const tls_key = parsed.values['tls-key'];
  if ((tls_cert === undefined) !== (tls_key === undefined)) fail('--tls-cert and --tls-key go together');
  return { port, routes, ignore_stdin: parsed.values['ignore-stdin'], tls_cert, tls_key };
}

async function available_route_modules() {
  const names = await readdir(ROUTES_DIR);
  return names.filter((n) => n.endsWith('.mjs')).map((n) => n.slice(0, -'.mjs'.length)).sort();
}

async function load_routes(router, wanted) {
  const available = await available_route_modules();
  const names = wanted ?? available;
  for (const name of names) {
    if (!available.includes(name)) fail(`unknown route module "${name}" (have: ${available.join(', ')})`);
    const module = await import(new URL(`${name}.mjs`, ROUTES_DIR));
    const register = module.default ?? module.register;
    if (typeof register !== 'function') fail(`routes/${name}.mjs exports no register function`);
    router.set_module(name);
    try {
      await register(router);
    } catch (error) {
      fail(`routes/${name}.mjs: ${error.message}`);
    }
  }
  router.set_module('(server)');
}

function parse_query(search_params) {
  const query = {};
  for (const [k, v] of search_params) {
    if (!(k in query)) query[k] = v;
    else if (Array.isArray(query[k])) query[k].push(v);
    else query[k] = [query[k], v];
  }
  return query;
}

// The one shape every handler and the request log see.
function describe_request(req, body, origin) {
  // Joined, not resolved: new URL('//a/b', base) would take "a" for a host, and
  // a client bug that doubles a slash must show up in the log as sent.
  const url = req.url.startsWith('/') ? new URL(origin + req.url) : new URL(req.url);
  return {
    method: req.method,
    path: url.pathname,
    query: parse_query(url.searchParams),
    headers: { ...req.headers },
    body,
    origin,
    raw: req,
    text() { return body.toString('utf8'); },
    json() { return JSON.parse(body.toString('utf8')); },
  };
}

function read_body(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class Peers {
  router = new Router();
  scripts = new ScriptBook();
  log = new RequestLog();
  origin = '';
  // Upgraded sockets leave the HTTP server's books; shutdown needs them too.
  #upgrading = new Set();
  #wss = new WebSocketServer({
    noServer: true,
    handleProtocols: (protocols, req) => {
      const pick = req.velmora_route?.options.handle_protocols;
      if (pick) return pick(protocols, req.velmora_request);
      return protocols.values().next().value ?? false;
    },
  });

  async on_request(req, res) {
    let body;
    try {
      body = await read_body(req);
    } catch {
      return; // the client went away mid-body; nobody is left to answer
    }
    const request = describe_request(req, body, this.origin);
    if (request.path.startsWith(CONTROL_PREFIX)) return this.#on_control(request, res);

    this.log.add(to_log_entry(request));
    const canned = this.scripts.take(request.method, request.path);
    if (canned) return this.#answer_canned(canned, res);

    const route = this.router.match_http(request.method, request.path);
    if (!route) {
      if (this.router.has_http_path(request.path)) {
        return send_error(res, 405, 'method_not_allowed', `${request.method} is not routed for ${request.path}`);
      }
      return send_error(res, 404, 'not_found', `no route for ${request.method} ${request.path}`);
    }
    try {
      await route.handler(request, res);
    } catch (error) {
      console.error(`peers: ${route.module} ${request.method} ${request.path}: ${error.stack ?? error}`);
      if (!res.headersSent) send_error(res, 500, 'route_failed', String(error.message ?? error));
      else res.destroy();
    }
  }

  async on_upgrade(req, socket, head) {
    socket.on('error', () => {});
    this.#upgrading.add(socket);
    socket.on('close', () => this.#upgrading.delete(socket));
    const request = describe_request(req, Buffer.alloc(0), this.origin);
    request.upgrade = true;
    this.log.add(to_log_entry(request));

    const canned = this.scripts.take('GET', request.path);
    if (canned) {
      if (canned.delay_ms > 0) await sleep(canned.delay_ms);
      if (canned.drop) return socket.destroy();
      return write_raw_response(socket, canned.status, canned.headers, canned.body);
    }
    const route = this.router.match_ws(request.path);
    if (!route) {
      const body = JSON.stringify({ error: 'not_found', message: `no WebSocket route for ${request.path}` });
      return write_raw_response(socket, 404, { 'content-type': 'application/json' }, Buffer.from(body));
    }
    req.velmora_route = route;
    req.velmora_request = request;
    this.#wss.handleUpgrade(req, socket, head, (ws) => {
      this.#upgrading.delete(socket);
      ws.on('error', (error) => console.error(`peers: ${route.module} ws ${request.path}: ${error.message}`));
      try {
        route.handler(ws, request);
      } catch (error) {
        console.error(`peers: ${route.module} ws ${request.path}: ${error.stack ?? error}`);
        ws.close(1011, 'route failed');
      }
    });
  }

  close_sockets() {
    for (const ws of this.#wss.clients) ws.terminate();
    for (const socket of this.#upgrading) socket.destroy();
  }

  async #answer_canned(canned, res) {
    if (canned.delay_ms > 0) await sleep(canned.delay_ms);
    if (canned.drop) return res.socket?.destroy();
    if (res.destroyed) return;
    send(res, canned.status, canned.body, canned.headers);
  }

  #on_control(request, res) {
    const route = `${request.method} ${request.path}`;
    try {
      switch (route) {
        case 'POST /__control/script': {
          const payload = parse_json_body(request);
          const entries = Array.isArray(payload?.scripts) ? payload.scripts : [payload];
          // Validate all before applying any, so a bad entry leaves no half-set script.
          const parsed = entries.map(parse_script);
          const staged = new ScriptBook();
          for (const s of parsed) staged.set(s.method, s.path, s.responses);
          for (const s of parsed) this.scripts.set(s.method, s.path, s.responses);
          return send_json(res, 200, { ok: true, pending: this.scripts.pending() });
        }
        case 'GET /__control/script':
          return send_json(res, 200, { pending: this.scripts.pending() });
        case 'GET /__control/requests':
          return send_json(res, 200, {
            requests: this.log.list({ method: first(request.query.method), path: first(request.query.path) }),
          });
        case 'POST /__control/reset':
          this.scripts.clear();
          this.log.clear();
          this.router.run_reset_hooks();
          return send_json(res, 200, { ok: true });
        default:
          return send_error(res, 404, 'not_found', `no control endpoint ${route}`);
      }
    } catch (error) {
      if (error instanceof ControlError) return send_error(res, error.status, 'bad_control_request', error.message);
      throw error;
    }
  }
}

function first(value) {
  return Array.isArray(value) ? value[0] : value;
}

function parse_json_body(request) {
  try {
    return request.json();
  } catch (error) {
    throw new ControlError(`body is not JSON: ${error.message}`);
  }
}

function write_raw_response(socket, status, headers, body) {
  const lines = [`HTTP/1.1 ${status} ${STATUS_CODES[status] ?? 'Unknown'}`];
  for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
  lines.push(`content-length: ${body.length}`, 'connection: close', '', '');
  socket.end(Buffer.concat([Buffer.from(lines.join('\r\n')), body]));
}

async function main() {
  const options = parse_command_line(process.argv.slice(2));
  const peers = new Peers();
  await load_routes(peers.router, options.routes);

  const handle = (req, res) => {
    peers.on_request(req, res).catch((error) => {
      console.error(`peers: ${error.stack ?? error}`);
      if (!res.headersSent) send_error(res, 500, 'internal', String(error.message ?? error));
    });
  };
  let server;
  if (options.tls_cert !== undefined) {
    let tls;
    try {
      tls = { cert: readFileSync(options.tls_cert), key: readFileSync(options.tls_key) };
    } catch (error) {
      fail(`cannot read the TLS files: ${error.message}`);
    }
    server = createTlsServer(tls, handle);
  } else {
    server = createServer(handle);
  }
  server.on('upgrade', (req, socket, head) => {
    peers.on_upgrade(req, socket, head).catch((error) => {
      console.error(`peers: ${error.stack ?? error}`);
      socket.destroy();
    });
  });

  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    peers.close_sockets();
    server.close(() => process.exit(0));
    server.closeAllConnections();
    setTimeout(() => process.exit(0), FORCED_EXIT_MS).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (!options.ignore_stdin) {
    process.stdin.on('data', () => {});
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.on('error', stop);
  }

  server.on('error', (error) => fail(`cannot listen on ${HOST}:${options.port}: ${error.message}`, 1));
  server.listen(options.port, HOST, () => {
    const { port } = server.address();
    peers.origin = `${options.tls_cert !== undefined ? 'https' : 'http'}://${HOST}:${port}`;
    process.stdout.write(`PORT ${port}\n`);
  });
}

main().catch((error) => fail(error.stack ?? String(error), 1));
