// The account service stand-in: the endpoints velmora's account requests use,
// over a small session model. A session is a cookie "TARN_SESSION" (what the
// hosted login pages leave in the login view) and, once checked in, a
// "TARN-PC" access token. Codes, bodies, Set-Cookie headers, delays and drops
// beyond this model are scripted through /__control/ like any route.
//
//   GET  /account-control/sign-in?userId=U   a login page's answer: sets the session cookie
//                                            (Set-Cookie TARN_SESSION=...; Path=/) and a token
//                                            for it; {"session", "token"}
//   GET  /account-control/token?session=S    the token of that session, for a test that looks for it
//                                            where it must not be: {"token"}, or 404
//   GET  /login/acc/query/accountinfo        {"code":0,"data":{"vmuserid":U}} with a known session
//                                            cookie, else {"code":2035,"msg":"not signed in"}
//   GET  /login/acc/co/cq                    {"login":true,"TARN-PC":token} for a known tarn-pc
//                                            header, with that session's cookie set again (a
//                                            restarted client may have lost it), else {"login":false}
//   GET  /login/acc/poll                     the same body, for a known session cookie
//   GET  /login/acc/se/reset                 ends the session: {"code":0} and the cookie removed
//                                            (Max-Age=0)
//   GET  /profile/batch/get                  {"error":0,"values":{"nickname","option_avatar"}} of the
//                                            session's user (the avatar in the "//host/path" form),
//                                            else {"error":401}

import { randomUUID } from 'node:crypto';
import { send_json } from '../lib/respond.mjs';

function cookie_of(request, name) {
  const header = request.headers.cookie ?? '';
  for (const part of header.split(';')) {
    const at = part.indexOf('=');
    if (at > 0 && part.slice(0, at).trim() === name) return part.slice(at + 1).trim();
  }
  return null;
}

export default function register(router) {
  const sessions = new Map();  // session cookie -> { userId, token }
  const tokens = new Map();    // token -> session cookie
  router.on_reset(() => {
    sessions.clear();
    tokens.clear();
  });
  const session_of = (request) => sessions.get(cookie_of(request, 'TARN_SESSION') ?? '') ?? null;

  router.get('/account-control/sign-in', (request, res) => {
    const user_id = request.query.userId ?? 'user-1';
    const session = randomUUID();
    const token = randomUUID();
    sessions.set(session, { userId: user_id, token });
    tokens.set(token, session);
    send_json(res, 200, { session, token }, { 'set-cookie': `TARN_SESSION=${session}; Path=/; HttpOnly` });
  });

  router.get('/account-control/token', (request, res) => {
    const session = sessions.get(request.query.session ?? '');
    if (!session) return send_json(res, 404, { error: 'no such session' });
    send_json(res, 200, { token: session.token });
  });

  router.get('/login/acc/query/accountinfo', (request, res) => {
    const session = session_of(request);
    if (!session) return send_json(res, 200, { code: 2035, msg: 'not signed in' });
    send_json(res, 200, { code: 0, msg: 'ok', data: { vmuserid: session.userId } });
  });

  router.get('/login/acc/co/cq', (request, res) => {
    const token = (request.headers['tarn-pc'] ?? '').trim();
    if (!tokens.has(token)) return send_json(res, 200, { login: false });
    send_json(res, 200, { login: true, 'TARN-PC': token, scanStatus: 0 }, {
      'set-cookie': `TARN_SESSION=${tokens.get(token)}; Path=/; Max-Age=86400; HttpOnly`,
    });
  });

  router.get('/login/acc/poll', (request, res) => {
    const session = session_of(request);
    if (!session) return send_json(res, 200, { login: false });
    send_json(res, 200, { login: true, 'TARN-PC': session.token });
  });

  router.get('/profile/batch/get', (request, res) => {
    const session = session_of(request);
    if (!session) return send_json(res, 200, { error: 401 });
    send_json(res, 200, {
      error: 0,
      values: { nickname: `Stand-in ${session.userId}`, option_avatar: `//avatars.invalid/${session.userId}.png` },
    });
  });

  router.get('/login/acc/se/reset', (request, res) => {
    const cookie = cookie_of(request, 'TARN_SESSION');
    const session = sessions.get(cookie ?? '');
    if (session) {
      tokens.delete(session.token);
      sessions.delete(cookie);
    }
    send_json(res, 200, { code: 0 }, { 'set-cookie': 'TARN_SESSION=; Path=/; Max-Age=0' });
  });
}
