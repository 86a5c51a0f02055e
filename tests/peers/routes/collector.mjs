// The error-reporting collector: takes Sentry envelopes as the service does and
// keeps nothing beyond the server's own request log, which tests read back.
//
//   POST    /api/<project>/envelope/   200 {"id": <the envelope's event id>}
//   OPTIONS /api/<project>/envelope/   204, the CORS answer a page's client asks for
//
// Pages post from their own origin, so every answer allows any origin.

import { send, send_error, send_json } from '../lib/respond.mjs';

const ENVELOPE_PATH = /^\/api\/\d+\/envelope\/$/;
const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'POST, OPTIONS',
  'access-control-allow-headers': 'content-type, x-sentry-auth',
};

// The event id of an envelope's header line, or null when it has none.
export function envelope_event_id(text) {
  const newline = text.indexOf('\n');
  try {
    const header = JSON.parse(newline < 0 ? text : text.slice(0, newline));
    return typeof header.event_id === 'string' ? header.event_id : null;
  } catch {
    return null;
  }
}

// The items of an envelope: [{ header, payload }], payloads parsed as JSON where they are.
export function envelope_items(text) {
  const lines = text.split('\n');
  const items = [];
  for (let index = 1; index + 1 < lines.length; index += 2) {
    if (lines[index] === '') break;
    let header;
    try {
      header = JSON.parse(lines[index]);
    } catch {
      break;
    }
    let payload = lines[index + 1];
    try {
      payload = JSON.parse(payload);
    } catch {
      // not JSON: kept as text
    }
    items.push({ header, payload });
  }
  return items;
}

export default function register(router) {
  router.http_prefix('POST', '/api/', (request, res) => {
    if (!ENVELOPE_PATH.test(request.path)) return send_error(res, 404, 'not_found', `no collector at ${request.path}`, {});
    send_json(res, 200, { id: envelope_event_id(request.text()) }, CORS);
  });
  router.http_prefix('OPTIONS', '/api/', (request, res) => send(res, 204, '', CORS));
}
