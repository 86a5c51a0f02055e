// The client-log upload service: a signed multipart upload of one log file,
// answered with the address the log can be fetched from.
//
//   POST /client/upload               multipart/form-data, the ten parts in order (below);
//                                     {"code":0,"data":{"url":"<origin>/client/logs/<logId>.log"}}
//                                     or {"code":4xx,"msg":…} when a part or the signature is wrong
//   GET  /client/logs/<logId>.log     the uploaded file's bytes
//   POST /log-upload-control/secret   {secret}: the signing secret the service shares with the build
//   GET  /log-upload-control/uploads  {uploads: [{logId, fileName, fileType, t, appVersion, size}]}
//
// Until a secret is set every upload is refused: a stand-in that took any
// signature would not notice a client that signs wrongly.

import { createHash } from 'node:crypto';
import { send, send_error, send_json } from '../lib/respond.mjs';

const TEXT_PARTS = ['useHttps', 'product', 'client', 't', 'salt', 'sign', 'platform', 'logId', 'appVersion'];
const FIXED = { useHttps: 'true', product: 'tovarine', client: 'pc', platform: 'PC' };
const LOG_ID = /^\d+-[0-9a-f]{32}$/;

let secret = null;
let uploads = [];
const files = new Map();

const md5 = (text) => createHash('md5').update(text, 'utf8').digest('hex');

// The service's signature over its fixed texts, t and the shared secret.
export function upload_signature(client, t, key) {
  const salt = md5(`tovarine${client}${t}`);
  return { salt, sign: md5(`tovarine${client}${t}${key}${salt}`) };
}

// The parts of a multipart body in order: [{name, value}|{name, file: {name, type, bytes}}].
export async function multipart_parts(body, content_type) {
  const form = await new Response(body, { headers: { 'content-type': content_type } }).formData();
  const parts = [];
  for (const [name, value] of form) {
    if (typeof value === 'string') parts.push({ name, value });
    else parts.push({ name, file: { name: value.name, type: value.type, bytes: Buffer.from(await value.arrayBuffer()) } });
  }
  return parts;
}

// Why an upload's parts are wrong, or null when they hold.
export function upload_fault(parts, key) {
  const names = parts.map((part) => part.name);
  const expected = [...TEXT_PARTS, 'file'];
  if (names.join(',') !== expected.join(',')) return `parts ${names.join(',')}, expected ${expected.join(',')}`;
  const field = Object.fromEntries(parts.filter((part) => part.file === undefined).map((part) => [part.name, part.value]));
  if (Object.keys(field).length !== TEXT_PARTS.length) return 'a text part was sent as a file';
  for (const [name, value] of Object.entries(FIXED)) if (field[name] !== value) return `${name} is ${field[name]}`;
  if (!/^\d+$/.test(field.t)) return 't is not a time';
  if (!LOG_ID.test(field.logId)) return `logId ${field.logId}`;
  const { file } = parts[parts.length - 1];
  if (file.name !== `feedback_diagnostic_${field.logId}.log`) return `file name ${file.name}`;
  if (file.type !== 'text/plain; charset=utf-8') return `file type ${file.type}`;
  if (key === null) return 'no signing secret is set';
  const expected_signature = upload_signature(field.client, field.t, key);
  if (field.salt !== expected_signature.salt) return 'salt mismatch';
  if (field.sign !== expected_signature.sign) return 'sign mismatch';
  return null;
}

export default function register(router) {
  router.on_reset(() => {
    uploads = [];
    files.clear();
  });
  router.post('/log-upload-control/secret', (request, res) => {
    secret = request.json().secret;
    send_json(res, 200, { ok: true });
  });
  router.get('/log-upload-control/uploads', (request, res) => send_json(res, 200, { uploads }));
  router.post('/client/upload', async (request, res) => {
    const content_type = request.headers['content-type'] ?? '';
    if (!content_type.startsWith('multipart/form-data')) return send_json(res, 200, { code: 415, msg: 'not multipart' });
    let parts;
    try {
      parts = await multipart_parts(request.body, content_type);
    } catch (error) {
      return send_json(res, 200, { code: 400, msg: `unreadable form: ${error.message}` });
    }
    const fault = upload_fault(parts, secret);
    if (fault !== null) return send_json(res, 200, { code: 403, msg: fault });
    const field = Object.fromEntries(parts.filter((part) => part.file === undefined).map((part) => [part.name, part.value]));
    const { file } = parts[parts.length - 1];
    files.set(field.logId, file.bytes);
    uploads.push({ logId: field.logId, fileName: file.name, fileType: file.type, t: field.t, appVersion: field.appVersion, size: file.bytes.length });
    send_json(res, 200, { code: 0, data: { url: `${request.origin}/client/logs/${field.logId}.log` } });
  });
  router.http_prefix('GET', '/client/logs/', (request, res) => {
    const match = /^\/client\/logs\/(.+)\.log$/.exec(request.path);
    const bytes = match ? files.get(match[1]) : undefined;
    if (bytes === undefined) return send_error(res, 404, 'not_found', `no log at ${request.path}`);
    send(res, 200, bytes, { 'content-type': 'text/plain; charset=utf-8' });
  });
}
