// The usage and target-language stand-in: the records in the service envelope with exactly
// the keys velmora's readers require, and the quota week around the day it is asked on.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { start_peer } from '../lib/harness.mjs';
import { weekly_usage } from '../routes/usage.mjs';

let peer;
before(async () => { peer = await start_peer({ routes: ['usage'] }); });
after(async () => { await peer.stop(); });

const get = async (path) => {
  const answer = await fetch(`${peer.base_url}${path}`, { headers: { accept: 'application/json' } });
  return { status: answer.status, json: await answer.json() };
};

const DATE_TIME = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/;
const DAILY_KEYS = ['date', 'polishAsrChars', 'translateAsrChars', 'polishSpeechDurationMs',
  'translateSpeechDurationMs', 'polishRecordCount', 'translateRecordCount'];

test('the weekly usage and the speech statistics hold every field their readers require', async () => {
  const weekly = await get('/api/v1/usage/weekly');
  assert.equal(weekly.status, 200);
  assert.equal(weekly.json.code, 0);
  const usage = weekly.json.data;
  assert.deepEqual(Object.keys(usage), ['weeklyQuota', 'usedChars', 'remainingChars', 'periodStart', 'periodEnd', 'nextResetAt']);
  assert.equal(usage.usedChars + usage.remainingChars, usage.weeklyQuota);
  for (const key of ['periodStart', 'periodEnd', 'nextResetAt']) assert.match(usage[key], DATE_TIME);

  const statistics = (await get('/api/v1/usage/speech-statistics')).json;
  assert.equal(statistics.code, 0);
  const data = statistics.data;
  for (const key of ['polishAsrChars', 'translateAsrChars', 'polishSpeechDurationMs', 'translateSpeechDurationMs',
    'totalSpeechDurationMs', 'polishRecordCount', 'translateRecordCount']) {
    assert.ok(Number.isSafeInteger(data[key]) && data[key] >= 0, key);
  }
  assert.equal(data.totalSpeechDurationMs, data.polishSpeechDurationMs + data.translateSpeechDurationMs);
  assert.ok(data.daily.length > 0);
  for (const day of data.daily) {
    assert.deepEqual(Object.keys(day), DAILY_KEYS);
    assert.match(day.date, /^\d{4}-\d{2}-\d{2}$/);
  }
  assert.equal(data.daily.reduce((sum, day) => sum + day.polishAsrChars, 0), data.polishAsrChars);
});

test('the quota week runs from Monday to Sunday, whichever day it is asked on', () => {
  const week = (y, m, d) => {
    const { periodStart, periodEnd, nextResetAt } = weekly_usage(new Date(y, m - 1, d, 15, 30));
    return [periodStart, periodEnd, nextResetAt];
  };
  const monday_to_sunday = ['2026-12-14 00:00:00', '2026-12-20 23:59:59', '2026-12-21 00:00:00'];
  assert.deepEqual(week(2026, 12, 14), monday_to_sunday); // Monday
  assert.deepEqual(week(2026, 12, 19), monday_to_sunday); // Saturday
  assert.deepEqual(week(2026, 12, 20), monday_to_sunday); // Sunday
  assert.deepEqual(week(2026, 12, 31), ['2026-12-28 00:00:00', '2027-01-03 23:59:59', '2027-01-04 00:00:00']);
});

test('the target languages are the service object: code 0 and options with code, label and native name', async () => {
  const answer = await get('/api/v1/translation/target-languages');
  assert.equal(answer.status, 200);
  assert.equal(answer.json.code, 0);
  const options = answer.json.data.value;
  assert.ok(options.some((option) => option.code === 'en'));
  assert.equal(new Set(options.map((option) => option.code)).size, options.length);
  for (const option of options) {
    assert.deepEqual(Object.keys(option), ['code', 'label', 'nativeLabel']);
    assert.ok(option.code.trim() && option.label.trim() && option.nativeLabel.trim());
  }
});
