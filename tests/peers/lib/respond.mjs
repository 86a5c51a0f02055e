// Small answers for route handlers. Every answer carries Content-Length so a
// client never has to guess where a body ends, unless a route streams on purpose
// through the raw ServerResponse.

export function send(res, status, body = '', headers = {}) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(String(body), 'utf8');
  res.writeHead(status, { ...headers, 'content-length': bytes.length });
  res.end(bytes);
}

export function send_json(res, status, value, headers = {}) {
  send(res, status, JSON.stringify(value), { 'content-type': 'application/json', ...headers });
}

export function send_error(res, status, error, message, extra = {}) {
  send_json(res, status, { error, message, ...extra });
}
