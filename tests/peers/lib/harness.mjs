// Starts server.mjs as a child process for Node-side tests (this folder's own,
// and any web or end-to-end test that needs the stand-ins), and wraps the
// control API so a test reads as what it scripts and checks.

import { execFile, spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { readFile, writeFile } from 'node:fs/promises';
import { request as https_request } from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const SERVER = fileURLToPath(new URL('../server.mjs', import.meta.url));

// A free port for a child process that binds it later (a second or more for velmora's
// DevTools server): one of the kernel's ephemeral range can meanwhile become the local end of
// any connection a parallel test opens, so it is picked at random below that range, and
// checked free.
export async function port_for_a_child() {
  for (;;) {
    const port = 20_000 + Math.floor(Math.random() * 12_000);
    const free = await new Promise((resolve) => {
      const probe = createServer();
      probe.unref();
      probe.once('error', () => resolve(false));
      probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

// One JSON request over HTTPS, trusting only `ca` (fetch cannot be given a CA).
export function https_json(url, { method, headers, body, ca }) {
  return new Promise((resolve, reject) => {
    const req = https_request(url, { method, headers, ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ ok: res.statusCode >= 200 && res.statusCode < 300, status: res.statusCode, json: async () => JSON.parse(text) });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A throw-away CA made in `dir` and a certificate it signed for 127.0.0.1 (and
// localhost, a second origin on the same peer): {cert, key, ca, ca_file}.
export async function make_test_ca(dir) {
  const run = promisify(execFile);
  const file = (name) => path.join(dir, name);
  await writeFile(file('ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\n');
  await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
    '-subj', '/CN=velmora test CA', '-keyout', file('ca-key.pem'), '-out', file('ca.pem')]);
  await run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', file('key.pem'), '-out', file('req.pem')]);
  await run('openssl', ['x509', '-req', '-in', file('req.pem'), '-CA', file('ca.pem'), '-CAkey', file('ca-key.pem'),
    '-CAcreateserial', '-days', '1', '-extfile', file('ext.cnf'), '-out', file('cert.pem')]);
  return { cert: file('cert.pem'), key: file('key.pem'), ca: await readFile(file('ca.pem'), 'utf8'), ca_file: file('ca.pem') };
}

export class Peer {
  constructor(child, port, tls = null) {
    this.child = child;
    this.port = port;
    this.tls = tls;
    this.base_url = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
    this.exited = new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) {
        resolve({ code: child.exitCode, signal: child.signalCode });
      } else {
        child.once('exit', (code, signal) => resolve({ code, signal }));
      }
    });
    this.stderr_text = '';
    child.stderr.on('data', (chunk) => { this.stderr_text += chunk; });
  }

  ws_url(path) {
    return `${this.tls ? 'wss' : 'ws'}://127.0.0.1:${this.port}${path}`;
  }

  async control(method, path, body) {
    const options = {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    };
    const url = `${this.base_url}/__control/${path}`;
    const response = this.tls ? await https_json(url, { ...options, ca: this.tls.ca }) : await fetch(url, options);
    const payload = await response.json();
    if (!response.ok) throw new Error(`control ${path}: ${response.status} ${JSON.stringify(payload)}`);
    return payload;
  }

  script(method, path, responses) {
    return this.control('POST', 'script', { method, path, responses });
  }

  async requests(filter = {}) {
    const query = new URLSearchParams(filter).toString();
    const payload = await this.control('GET', `requests${query ? `?${query}` : ''}`);
    return payload.requests;
  }

  reset() {
    return this.control('POST', 'reset', {});
  }

  // Closing stdin is the normal way down; the kill is for a peer that ignores it.
  async stop({ timeout_ms = 3000 } = {}) {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), timeout_ms);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

// `tls`: {cert, key, ca} PEM file paths and the CA's text; the peer speaks HTTPS. The wait ends
// with the PORT line: its limit only bounds a peer that never starts, and a test run that starts
// eight programs with Chromium at once has kept Node from printing it for over ten seconds.
export function start_peer({ routes, args = [], timeout_ms = 30000, tls = null } = {}) {
  const tls_args = tls ? ['--tls-cert', tls.cert, '--tls-key', tls.key] : [];
  const argv = [SERVER, ...(routes ? ['--routes', routes.join(',')] : []), ...tls_args, ...args];
  const child = spawn(process.execPath, argv, { stdio: ['pipe', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    let stdout = '';
    let stderr = '';
    const on_stderr = (chunk) => { stderr += chunk; };
    const give_up = (why) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(`peer did not start: ${why}\n${stderr}`));
    };
    const timer = setTimeout(() => give_up(`no PORT line within ${timeout_ms} ms`), timeout_ms);
    child.stderr.on('data', on_stderr);
    child.once('exit', (code, signal) => give_up(`exited (code ${code}, signal ${signal}) before PORT`));
    child.stdout.on('data', function on_stdout(chunk) {
      stdout += chunk;
      const newline = stdout.indexOf('\n');
      if (newline < 0) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      child.stdout.off('data', on_stdout);
      child.stderr.off('data', on_stderr);
      const match = /^PORT (\d+)$/.exec(stdout.slice(0, newline));
      if (!match) return give_up(`first line was ${JSON.stringify(stdout.slice(0, newline))}`);
      const peer = new Peer(child, Number(match[1]), tls);
      peer.stdout_rest = stdout.slice(newline + 1);
      child.stdout.on('data', (more) => { peer.stdout_rest += more; });
      resolve(peer);
    });
  });
}
