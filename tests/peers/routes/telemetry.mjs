// The application log service: one usage event per request, its context in
// the query and the event itself as the single record of a form member.
//
//   POST /appapi/log                  form "batchLog=<JSON array of one record>"; 200, empty body
//   GET  /telemetry-control/events    {events: [{query: [[name, value]...], headers, record}]}
//
// A request that is not that form is answered 400 and kept out of the events,
// so a test that finds its event knows the wire format held.

import { send, send_error, send_json } from '../lib/respond.mjs';

let events = [];

// The pairs of a query or form text, in the order they were sent.
export function ordered_pairs(text) {
  return [...new URLSearchParams(text)];
}

// The one record of a batch text, or null when the text is not exactly that.
export function batch_record(batch) {
  try {
    const parsed = JSON.parse(batch);
    if (!Array.isArray(parsed) || parsed.length !== 1) return null;
    const [record] = parsed;
    if (record === null || typeof record !== 'object' || Array.isArray(record)) return null;
    return Object.values(record).every((value) => typeof value === 'string') ? record : null;
  } catch {
    return null;
  }
}

export default function register(router) {
  router.on_reset(() => {
    events = [];
  });
  router.post('/appapi/log', (request, res) => {
    if (request.headers['content-type'] !== 'application/x-www-form-urlencoded') {
      return send_error(res, 400, 'bad_content_type', 'expected application/x-www-form-urlencoded');
    }
    const form = ordered_pairs(request.text());
    if (form.length !== 1 || form[0][0] !== 'batchLog') return send_error(res, 400, 'bad_form', 'expected batchLog only');
    const record = batch_record(form[0][1]);
    if (record === null) return send_error(res, 400, 'bad_batch', 'expected one record of strings');
    const raw = request.raw.url;
    events.push({
      query: ordered_pairs(raw.includes('?') ? raw.slice(raw.indexOf('?') + 1) : ''),
      headers: request.headers,
      record,
    });
    send(res, 200, '', { 'content-type': 'text/plain' });
  });
  router.get('/telemetry-control/events', (request, res) => send_json(res, 200, { events }));
}
