// The local stand-ins of velmora's services for scripts/run, on a machine
// where no service of the product exists: the ones the tests use
// (tests/peers), started the way the sign-in and dictation tests start them.
//
//   node scripts/stand-ins.mjs --velmora-env FILE [--log-upload-secret-file FILE]
//
// - The login page over HTTPS (a CA made for the run, trusted only by an NSS
//   database in a home made for the run) and the account service;
// - the speech service with the dictionary, usage and target languages, the
//   update feed and the error collector over HTTP;
// - the log service, log upload, feedback and attribution over HTTPS, which
//   their addresses must be, with the same CA (VELMORA_TLS_CA_FILE).
//
// FILE gets shell lines: velmora's environment as `export` lines (the run's
// home among them), then the addresses scripts/run needs itself as plain
// variables. "READY" on stdout says it is written. VELMORA_REALTIME_SIGNING_SECRET_FILE
// names the build's speech signing secret, as for the tests.
//
// Runs until its standard input ends or SIGTERM, then stops the stand-ins and
// removes the home and the CA. SIGINT is ignored: Ctrl+C in the terminal is
// velmora's to handle, and the script ends this program after velmora.

import { readFileSync, writeFileSync } from 'node:fs';
import { parseArgs } from 'node:util';

import { startLoginStandIns } from '../tests/e2e/lib/login_standins.mjs';
import { signingSecret } from '../tests/e2e/lib/signed_in.mjs';
import { https_json, start_peer } from '../tests/peers/lib/harness.mjs';

// Any 32 hexadecimal digits: the collector takes every key.
const COLLECTOR_KEY = '0123456789abcdef0123456789abcdef';

const quoted = (value) => `'${String(value).replaceAll("'", "'\\''")}'`;

function secretOr(read, fallback) {
  try {
    return read();
  } catch {
    return fallback;
  }
}

async function start() {
  const started = [];
  try {
    // No planted frame: that page of another origin is the sign-in test's attack.
    const login = await startLoginStandIns({ framed: false });
    started.push(login);
    // The speech service's host also serves the dictionary, as in the dictation tests, and the
    // application API's usage and target languages, which the main window asks for.
    const services = await start_peer({ routes: ['speech', 'hotwords', 'usage', 'updates', 'collector'] });
    started.push(services);
    const secure = await start_peer({ routes: ['telemetry', 'log_upload', 'feedback', 'attribution'], tls: login.login.tls });
    started.push(secure);
    return { login, services, secure, stop: () => Promise.allSettled(started.map((s) => s.stop())) };
  } catch (error) {
    await Promise.allSettled(started.map((s) => s.stop()));
    throw error;
  }
}

async function main() {
  const { values } = parseArgs({
    options: { 'velmora-env': { type: 'string' }, 'log-upload-secret-file': { type: 'string' } },
    strict: true,
  });
  if (!values['velmora-env']) throw new Error('usage: node scripts/stand-ins.mjs --velmora-env FILE [--log-upload-secret-file FILE]');
  process.on('SIGINT', () => {});

  const run = await start();
  let stopping = null;
  const stop = () => {
    stopping ??= run.stop().then(() => process.exit(0));
    return stopping;
  };
  process.on('SIGTERM', stop);
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();

  const { login, services, secure } = run;
  const uploadSecret = values['log-upload-secret-file']
    ? secretOr(() => readFileSync(values['log-upload-secret-file'], 'utf8').trim(), '')
    : '';
  // The upload stand-in refuses every upload until it shares the build's secret.
  if (uploadSecret) {
    await https_json(`${secure.base_url}/log-upload-control/secret`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ secret: uploadSecret }), ca: secure.tls.ca,
    });
  }
  const { XDG_RUNTIME_DIR: _kept, ...home } = login.home.env;
  const secret = secretOr(signingSecret, '');
  const velmora = {
    // The run's own home: the engine trusts the run's CA through its NSS database, and the
    // stand-in account's login stays out of the user's own files. The runtime folder is kept:
    // the sound server's socket is there, and a second start finds the running velmora there.
    ...home,
    ...login.env,
    NIMBRA_SERVER_BASE_URL: services.base_url,
    // A plain-HTTP service on this machine is the local profile's.
    NIMBRA_SERVER_PROFILE: 'local',
    ...(secret ? { VITE_NIMBRA_SERVER_SECRET_KEY: secret } : {}),
    VELMORA_ERROR_REPORT_DSN: `http://${COLLECTOR_KEY}@127.0.0.1:${services.port}/4`,
    VELMORA_TLS_CA_FILE: login.login.tls.ca_file,
    VELMORA_LOG_SERVICE_URL: `${secure.base_url}/appapi/log`,
    VELMORA_LOG_UPLOAD_URL: `${secure.base_url}/client/upload`,
    VELMORA_ATTRIBUTION_PRODUCTION_URL: `${secure.base_url}/market/ad/delivery/web/event`,
    VELMORA_ATTRIBUTION_TEST_URL: `${secure.base_url}/market/ad/delivery/web/event`,
  };
  const script = {
    stand_in_home: login.home.root,
    stand_in_login_page: login.login.base_url,
    stand_in_account: login.account.base_url,
    stand_in_speech: services.base_url,
    stand_in_secure: secure.base_url,
    stand_in_update_endpoint: `${services.base_url}/app/update`,
    stand_in_release_feed: `${services.base_url}/velmora/latest.json`,
    stand_in_feedback: secure.base_url,
  };
  const lines = [
    '# velmora against the local stand-ins (written by scripts/stand-ins.mjs)',
    ...Object.entries(velmora).map(([name, value]) => `export ${name}=${quoted(value)}`),
    ...Object.entries(script).map(([name, value]) => `${name}=${quoted(value)}`),
  ];
  writeFileSync(values['velmora-env'], `${lines.join('\n')}\n`, { mode: 0o600 });
  process.stdout.write('READY\n');
}

main().catch((error) => {
  process.stderr.write(`stand-ins: ${error.stack ?? error}\n`);
  process.exit(1);
});
