// The update services: the gray-release update manager, the stable release
// feed and the installer download, over one release a test sets.
//
//   GET  /app/update                      the release, for requests whose V3 signature holds (401 otherwise)
//   GET  /velmora/latest-windows.json     the same release (the stable feed)
//   GET  /updates/download/velmora-setup  the installer's bytes
//   POST /updates-control/release         {version, notes?, pub_date?, signature, installerBase64, signingKey, baseUrl}
//
// Until a release is set every update request is answered 204 (no update).
// The manager checks each request as the real one does: MD5 over the sorted
// "name=value&" texts of every pair but pointParam and sign, then "key=" and
// the signing key; pointParam must list the signed names in byte order.

import { createHash } from 'node:crypto';
import { send, send_error, send_json } from '../lib/respond.mjs';

let release = null;

// Whether the request's signature holds for `key`.
export function v3_signature_holds(raw_url, key) {
  const query = raw_url.includes('?') ? raw_url.slice(raw_url.indexOf('?') + 1) : '';
  const parts = [];
  const names = [];
  let sign = null;
  let point_param = null;
  for (const [name, value] of new URLSearchParams(query)) {
    if (name === 'sign') sign = value;
    else if (name === 'pointParam') point_param = value;
    else {
      parts.push(`${name}=${value}&`);
      names.push(name);
    }
  }
  const byte_order = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
  parts.sort(byte_order);
  names.sort(byte_order);
  const digest = createHash('md5').update(parts.join('') + 'key=' + key, 'utf8').digest('hex');
  return sign === digest && point_param === names.join(',');
}

function release_document() {
  return {
    version: release.version,
    ...(release.notes !== undefined ? { notes: release.notes } : {}),
    ...(release.pub_date !== undefined ? { pub_date: release.pub_date } : {}),
    platforms: {
      'windows-x86_64': { url: `${release.baseUrl}/updates/download/velmora-setup`, signature: release.signature },
    },
  };
}

export default function register(router) {
  router.on_reset(() => {
    release = null;
  });
  router.post('/updates-control/release', (request, res) => {
    release = request.json();
    send_json(res, 200, { ok: true });
  });
  router.get('/app/update', (request, res) => {
    if (release === null) return send(res, 204);
    if (!v3_signature_holds(request.raw.url, release.signingKey)) {
      return send_error(res, 401, 'bad_signature', 'the request signature does not hold');
    }
    send_json(res, 200, release_document());
  });
  router.get('/velmora/latest-windows.json', (request, res) => {
    if (release === null) return send(res, 204);
    send_json(res, 200, release_document());
  });
  router.get('/updates/download/velmora-setup', (request, res) => {
    if (release === null) return send_error(res, 404, 'not_found', 'no installer');
    send(res, 200, Buffer.from(release.installerBase64, 'base64'), { 'content-type': 'application/octet-stream' });
  });
}
