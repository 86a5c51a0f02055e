// The Set-Cookie fixture that velmora's own cookie parser is tested on
// (tests/account/fixtures/set_cookie_cases.json), checked against
// tough-cookie's reading of RFC 6265, so the table is not only ours.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Cookie } from 'tough-cookie';

const cases = JSON.parse(readFileSync(new URL('../../account/fixtures/set_cookie_cases.json', import.meta.url), 'utf8'));

// The fields the fixture states, in its form: domain without its dot and in
// lower case, dates in whole seconds since the epoch, flags only when set.
function fixture_form(cookie) {
  if (!cookie) return null;
  const form = { name: cookie.key, value: cookie.value };
  if (cookie.domain) form.domain = cookie.domain;
  if (cookie.path) form.path = cookie.path;
  if (cookie.expires instanceof Date) form.expires = Math.floor(cookie.expires.getTime() / 1000);
  if (typeof cookie.maxAge === 'number') form.maxAge = cookie.maxAge;
  if (cookie.secure) form.secure = true;
  if (cookie.httpOnly) form.httpOnly = true;
  if (cookie.sameSite && cookie.sameSite !== 'unspecified') form.sameSite = cookie.sameSite;
  return form;
}

for (const { header, parsed } of cases) {
  test(`tough-cookie reads ${JSON.stringify(header)} as the fixture says`, () => {
    assert.deepEqual(fixture_form(Cookie.parse(header, { loose: false })), parsed);
  });
}
