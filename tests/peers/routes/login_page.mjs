// The hosted login page stand-in, served over HTTPS in the end-to-end test: a
// small page of ours that talks to velmora only through the bridge the login
// view's initialization script installs, as the hosted page's contract says.
//
//   GET /login/index.html?account=<base>[&userId=U][&frame=<url>]
//       the page: asks getClientInfo (shows the device id it got), buttons for
//       sign-in (loginInfo with tp, pci, pc and a token), close (closeLoginWin),
//       register and minimize (windowControl); with `frame`, an iframe of that
//       address (a page of another origin).
//   GET /login-page/sign-in?account=<base>&userId=U
//       asks the account stand-in at <base> (127.0.0.1 only) to open a session and
//       sets its cookie here, so that the login view's cookie store holds it:
//       {"session","token"}.
//   GET /login-page/planted.html
//       the framed page of another origin: its button navigates the top to a
//       sign-in event that does not carry the view's secret.

import { send, send_json, send_error } from '../lib/respond.mjs';

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Stand-in login</title></head>
<body>
<div class="login-shell embedded"><div class="login-primary">
  <p id="device"></p>
  <button id="sign-in">Sign in</button>
  <button id="close">Close</button>
  <button id="register">Register</button>
  <button id="minimize">Minimize</button>
</div></div>
<script>
  const params = new URLSearchParams(location.search);
  const bridge = window.QuendalWebViewJavascriptBridge;
  const call = (name, data) => new Promise((resolve) => bridge.callHandler(name, data, resolve));
  const send = (event) => call('onTriggerWebEvent', event);
  call('getClientInfo').then((info) => {
    document.getElementById('device').textContent = info.imei;
    document.body.dataset.ready = '1';
  });
  document.getElementById('sign-in').onclick = async () => {
    const query = new URLSearchParams({ account: params.get('account') || '', userId: params.get('userId') || 'user-1' });
    const answer = await (await fetch('/login-page/sign-in?' + query)).json();
    // The moment the event leaves, for the sign-in figure.
    console.info('loginInfo-sent ' + Date.now());
    await send({ key: 'loginInfo', from: 'web', param: { tp: 'webcookie', pci: answer.session, pc: answer.session, 'TARN-PC': answer.token } });
  };
  document.getElementById('close').onclick = () => send({ key: 'closeLoginWin', from: 'web' });
  document.getElementById('register').onclick = () => send({ key: 'register', from: 'web' });
  document.getElementById('minimize').onclick = () => send({ key: 'windowControl', from: 'account-login', param: { action: 'minimize' } });
  if (params.get('frame')) {
    const frame = document.createElement('iframe');
    frame.id = 'framed';
    // Framed pages may navigate the top, as a careless embed would allow.
    frame.setAttribute('sandbox', 'allow-scripts allow-top-navigation');
    frame.src = params.get('frame');
    document.body.appendChild(frame);
  }
</script>
</body></html>
`;

const PLANTED = `<!doctype html>
<html><body><button id="plant">Plant</button><script>
  document.getElementById('plant').onclick = () => {
    const event = { key: 'loginInfo', from: 'web', param: { pci: 'planted', 'TARN-PC': 'planted-token' } };
    top.location.href = 'velmora-login://event?payload=' + encodeURIComponent(JSON.stringify(event));
  };
</script></body></html>
`;

function local_base(text) {
  try {
    const url = new URL(text);
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname === '127.0.0.1' ? url.origin : null;
  } catch {
    return null;
  }
}

export default function register(router) {
  router.get('/login/index.html', (request, res) => send(res, 200, PAGE, { 'content-type': 'text/html; charset=utf-8' }));
  router.get('/login-page/planted.html', (request, res) => send(res, 200, PLANTED, { 'content-type': 'text/html; charset=utf-8' }));
  router.get('/login-page/sign-in', async (request, res) => {
    const base = local_base(request.query.account ?? '');
    if (!base) return send_error(res, 400, 'bad_request', 'account must be a 127.0.0.1 address');
    const user_id = request.query.userId ?? 'user-1';
    const answer = await fetch(`${base}/account-control/sign-in?userId=${encodeURIComponent(user_id)}`);
    const { session, token } = await answer.json();
    // Lasting, so that a restarted velmora still holds the session.
    send_json(res, 200, { session, token }, {
      'set-cookie': `TARN_SESSION=${session}; Path=/; Max-Age=86400; HttpOnly`,
      'cache-control': 'private, max-age=600',
    });
  });
}
