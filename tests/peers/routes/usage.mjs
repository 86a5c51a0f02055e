// The application API's usage and translation routes, on the speech service's host: the
// signed-in account's weekly allowance, its speech statistics and the translation target
// languages, each in the service envelope {"code", "msg", "data"}.
//
//   GET /api/v1/usage/weekly                   data: WeeklyUsage {weeklyQuota, usedChars,
//                                              remainingChars, periodStart, periodEnd, nextResetAt}
//   GET /api/v1/usage/speech-statistics        data: SpeechStatistics {polishAsrChars, ...,
//                                              daily: [SpeechStatisticsDaily]}
//   GET /api/v1/translation/target-languages   data: {value: [{code, label, nativeLabel}]}
//
// The week is the current one on this machine's clock, Monday to Sunday, written as
// "year-month-day hours:minutes:seconds"; the figures are fixed, so a page shows the same
// numbers in every run. Failures are scripted with /__control/script like any other route.

import { send_json } from '../lib/respond.mjs';

const WEEKLY_QUOTA = 20000;
const USED_CHARS = 1280;

// The daily records of the statistics: characters and milliseconds of speech per operation.
const DAYS = [
  { daysAgo: 6, polish: [320, 64000, 4], translate: [0, 0, 0] },
  { daysAgo: 3, polish: [410, 82000, 5], translate: [120, 30000, 2] },
  { daysAgo: 1, polish: [280, 56000, 3], translate: [0, 0, 0] },
  { daysAgo: 0, polish: [150, 30000, 2], translate: [0, 0, 0] },
];

// Labels as the service gives them (Chinese), with each language's own name.
const TARGET_LANGUAGES = [
  ['en', '英语', 'English'],
  ['zh-CHS', '中文（简体）', '简体中文'],
  ['zh-CHT', '中文（繁体）', '繁體中文'],
  ['ja', '日语', '日本語'],
  ['ko', '韩语', '한국어'],
  ['fr', '法语', 'Français'],
  ['de', '德语', 'Deutsch'],
  ['es', '西班牙语', 'Español'],
  ['it', '意大利语', 'Italiano'],
  ['pt', '葡萄牙语', 'Português'],
  ['ru', '俄语', 'Русский'],
  ['ar', '阿拉伯语', 'العربية'],
].map(([code, label, nativeLabel]) => ({ code, label, nativeLabel }));

const ok = (res, data) => send_json(res, 200, { code: 0, msg: '', data });

const two = (n) => String(n).padStart(2, '0');
const day_text = (date) => `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
const time_text = (date) => `${day_text(date)} ${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;

function days_from(date, days) {
  const moved = new Date(date);
  moved.setDate(moved.getDate() + days);
  return moved;
}

export function weekly_usage(now = new Date()) {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const monday = days_from(midnight, -((midnight.getDay() + 6) % 7));
  const next_monday = days_from(monday, 7);
  const sunday_end = new Date(next_monday.getTime() - 1000);
  return {
    weeklyQuota: WEEKLY_QUOTA,
    usedChars: USED_CHARS,
    remainingChars: WEEKLY_QUOTA - USED_CHARS,
    periodStart: time_text(monday),
    periodEnd: time_text(sunday_end),
    nextResetAt: time_text(next_monday),
  };
}

export function speech_statistics(now = new Date()) {
  const daily = DAYS.map(({ daysAgo, polish, translate }) => ({
    date: day_text(days_from(now, -daysAgo)),
    polishAsrChars: polish[0],
    translateAsrChars: translate[0],
    polishSpeechDurationMs: polish[1],
    translateSpeechDurationMs: translate[1],
    polishRecordCount: polish[2],
    translateRecordCount: translate[2],
  }));
  const total = (key) => daily.reduce((sum, day) => sum + day[key], 0);
  return {
    polishAsrChars: total('polishAsrChars'),
    translateAsrChars: total('translateAsrChars'),
    polishSpeechDurationMs: total('polishSpeechDurationMs'),
    translateSpeechDurationMs: total('translateSpeechDurationMs'),
    totalSpeechDurationMs: total('polishSpeechDurationMs') + total('translateSpeechDurationMs'),
    polishRecordCount: total('polishRecordCount'),
    translateRecordCount: total('translateRecordCount'),
    daily,
  };
}

export default function register(router) {
  router.get('/api/v1/usage/weekly', (request, res) => ok(res, weekly_usage()));
  router.get('/api/v1/usage/speech-statistics', (request, res) => ok(res, speech_statistics()));
  router.get('/api/v1/translation/target-languages', (request, res) => ok(res, { value: TARGET_LANGUAGES }));
}
