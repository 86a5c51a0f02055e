// The feedback service: one form per submission.
//
//   POST /feedback/add                  form of product, client, appVersion, comments, pictureDataUrls,
//                                       contact, label, userid, in that order; {"code":0} or {"code":400,"msg":…}
//   GET  /feedback-control/submissions  {submissions: [{field: value, …}]}, the accepted forms in order

import { send_json } from '../lib/respond.mjs';

const FIELDS = ['product', 'client', 'appVersion', 'comments', 'pictureDataUrls', 'contact', 'label', 'userid'];
let submissions = [];

// Why a feedback form is wrong, or null when it holds.
export function feedback_fault(pairs) {
  const names = pairs.map(([name]) => name);
  if (names.join(',') !== FIELDS.join(',')) return `fields ${names.join(',')}`;
  const field = Object.fromEntries(pairs);
  if (field.product !== 'velmora' || field.client !== 'pc') return `product ${field.product}, client ${field.client}`;
  try {
    const pictures = JSON.parse(field.pictureDataUrls);
    if (!Array.isArray(pictures) || !pictures.every((url) => typeof url === 'string' && url.startsWith('data:image/'))) {
      return 'pictureDataUrls is not a list of image data URLs';
    }
  } catch {
    return 'pictureDataUrls is not JSON';
  }
  return null;
}

export default function register(router) {
  router.on_reset(() => {
    submissions = [];
  });
  router.post('/feedback/add', (request, res) => {
    if (request.headers['content-type'] !== 'application/x-www-form-urlencoded') {
      return send_json(res, 200, { code: 415, msg: 'not a form' });
    }
    const pairs = [...new URLSearchParams(request.text())];
    const fault = feedback_fault(pairs);
    if (fault !== null) return send_json(res, 200, { code: 400, msg: fault });
    submissions.push(Object.fromEntries(pairs));
    send_json(res, 200, { code: 0 });
  });
  router.get('/feedback-control/submissions', (request, res) => send_json(res, 200, { submissions }));
}
