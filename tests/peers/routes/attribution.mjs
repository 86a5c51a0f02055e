// The advertising attribution event service: one milestone per request.
//
//   POST /market/ad/delivery/web/event   JSON {eventType, ocpxCode, vmuserid?, vmuuid}, all strings;
//                                        {"ret":0} when well formed, {"ret":1} otherwise
//   GET  /attribution-control/events     {events: [the accepted bodies, in order]}

import { send_json } from '../lib/respond.mjs';

const MARKERS = new Set(['new_active', 'active_first_login', 'first_voice']);
const ALLOWED = new Set(['eventType', 'ocpxCode', 'vmuserid', 'vmuuid']);
let events = [];

// Whether `body` is an attribution event as the client must send it.
export function is_attribution_event(body) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) return false;
  const keys = Object.keys(body);
  if (!keys.every((key) => ALLOWED.has(key) && typeof body[key] === 'string')) return false;
  return MARKERS.has(body.eventType) && body.ocpxCode !== undefined && body.vmuuid !== undefined;
}

export default function register(router) {
  router.on_reset(() => {
    events = [];
  });
  router.post('/market/ad/delivery/web/event', (request, res) => {
    let body = null;
    try {
      body = request.json();
    } catch {
      // refused below
    }
    const accepted = request.headers['content-type'] === 'application/json' && is_attribution_event(body);
    if (accepted) events.push(body);
    send_json(res, 200, { ret: accepted ? 0 : 1 });
  });
  router.get('/attribution-control/events', (request, res) => send_json(res, 200, { events }));
}
