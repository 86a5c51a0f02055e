import { describe, expect, it } from 'vitest';
import { normalizeSettings } from '../records/defaults.ts';
import { settingsEqual, shownMicrophone, tabAvailable, tabFromQuery, unlockClick, type ClickRun } from './rules.ts';
import { activePreset, baseUrlProblem, ENDPOINT_PRESETS, normalizeBaseUrl, websocketUrlProblem } from './endpoints.ts';
import { imageChoiceProblem, MAX_IMAGE_BYTES, base64OfDataUrl } from './feedbackImages.ts';

describe('settings equality', () => {
  const base = normalizeSettings({});
  const { theme, ...withoutTheme } = base;
  it.each([
    ['a copy', { ...base }, true],
    ['a fresh list with the same entries', { ...base, polishHotkeys: [...base.polishHotkeys] }, true],
    ['one more key', { ...base, extra: 1 }, false],
    ['one key fewer', withoutTheme, false],
    ['a key renamed, same count', { ...withoutTheme, other: theme }, false],
    ['a list with another entry', { ...base, polishHotkeys: ['Fn', 'F8'] }, false],
    ['a list in another order', { ...base, askHotkeys: [...base.askHotkeys, 'F9'].reverse() }, false],
    ['a changed switch', { ...base, autoPaste: !base.autoPaste }, false],
  ])('%s', (_, other, equal) => expect(settingsEqual(base, other)).toBe(equal));
});

describe('tabs', () => {
  it.each([
    ['?tab=about', 'about'],
    ['?tab=test-service', 'test-service'],
    ['?tab=nothing', 'general'],
    ['', 'general'],
  ])('query %s opens %s', (query, tab) => expect(tabFromQuery(query)).toBe(tab));

  it('offers the test service only in test mode', () => {
    expect(tabAvailable('test-service', { testModeEnabled: false })).toBe(false);
    expect(tabAvailable('test-service', { testModeEnabled: true })).toBe(true);
    expect(tabAvailable('about', { testModeEnabled: false })).toBe(true);
  });
});

describe('test-mode unlock on a fake clock', () => {
  const clicks = (times: number[]) => {
    let run: ClickRun = { count: 0, startedAt: 0 };
    return times.map((now) => {
      const step = unlockClick(run, now);
      run = step.run;
      return step.unlocked;
    });
  };

  it('unlocks at the sixth click within six seconds of the first', () => {
    expect(clicks([0, 100, 200, 300, 400, 6_000])).toEqual([false, false, false, false, false, true]);
  });

  it('starts over after a pause: five clicks, more than 6 s, then six quick ones', () => {
    const result = clicks([0, 100, 200, 300, 400, 6_500, 6_600, 6_700, 6_800, 6_900, 7_000]);
    expect(result.indexOf(true)).toBe(10);
    expect(result.filter(Boolean)).toHaveLength(1);
  });

  it('a sixth click late in the window starts a new run instead', () => {
    expect(clicks([0, 1, 2, 3, 4, 6_001])).toEqual([false, false, false, false, false, false]);
  });

  it('counts anew after an unlock', () => {
    expect(clicks([0, 1, 2, 3, 4, 5, 6]).slice(5)).toEqual([true, false]);
  });
});

describe('the shown microphone', () => {
  const devices = [
    { id: 'a', name: 'Desk mic', isDefault: true },
    { id: 'b', name: 'Headset' },
    { id: 'c', name: 'Headset' },
  ];
  it.each([
    ['a listed id', 'b', 'b'],
    ['a legacy name of one device', 'Desk mic', 'a'],
    ['a legacy name two devices share', 'Headset', 'auto'],
    ['an id no longer listed', 'gone', 'auto'],
    ['auto', 'auto', 'auto'],
    ['not a string', 7, 'auto'],
  ])('%s', (_, stored, shown) => expect(shownMicrophone(devices, stored)).toBe(shown));
});

describe('endpoint rules', () => {
  it.each([
    ['', null],
    ['https://speech.example', null],
    ['http://127.0.0.1:16521/', null],
    ['speech.example', '服务 Base URL 格式无效。'],
    ['ftp://speech.example', '服务 Base URL 必须是完整的 HTTP 或 HTTPS 地址。'],
    ['https://speech.example/?a=1', '服务 Base URL 不能包含查询参数或锚点。'],
    ['https://speech.example/#top', '服务 Base URL 不能包含查询参数或锚点。'],
    ['https://speech.example/?', '服务 Base URL 不能包含查询参数或锚点。'],
    // Plain HTTP carries the account's ticket request and the voice: only to this machine.
    ['http://speech.example', '服务 Base URL 只有本机地址可以使用 HTTP，其他地址请使用 HTTPS。'],
    ['http://localhost:8080', null],
    ['http://[::1]:16521', null],
  ])('base address %j', (value, problem) => expect(baseUrlProblem(value)).toBe(problem));

  it.each([
    ['', null],
    ['  wss://speech.example/ws/v1/realtime  ', null],
    ['wss://speech.example/ws/v1/realtime?region=eu', null],
    ['wss://speech.example/ws/v1/realtime?Ticket=abc', 'WebSocket 地址不能包含 ticket 参数。'],
    ['wss://speech.example/ws?region=eu&TICKET=', 'WebSocket 地址不能包含 ticket 参数。'],
    ['wss://speech.example/ws#frag', 'WebSocket 地址不能包含锚点。'],
    ['https://speech.example/ws', 'WebSocket 地址必须是完整的 WS 或 WSS 地址。'],
    ['ws://', 'WebSocket 地址格式无效。'],
    ['not a url', 'WebSocket 地址格式无效。'],
    ['ws://speech.example/ws/v1/realtime', 'WebSocket 地址只有本机地址可以使用 WS，其他地址请使用 WSS。'],
    ['ws://127.0.0.1:16521/ws/v1/realtime', null],
  ])('WebSocket address %j', (value, problem) => expect(websocketUrlProblem(value)).toBe(problem));

  it('drops every trailing slash of a base address', () => {
    expect(normalizeBaseUrl(' https://speech.example// ')).toBe('https://speech.example');
  });

  it('marks a preset active only when both addresses match it', () => {
    const local = ENDPOINT_PRESETS.find((item) => item.id === 'local')!;
    expect(local.websocketUrl).toBe('ws://127.0.0.1:16521/ws/v1/realtime');
    expect(activePreset(`${local.baseUrl}/`, local.websocketUrl)).toBe('local');
    expect(activePreset(local.baseUrl, '')).toBeNull();
    for (const item of ENDPOINT_PRESETS.filter((entry) => entry.id !== 'local')) {
      expect(item.baseUrl.startsWith('https://')).toBe(true);
      expect(item.websocketUrl).toBe(`wss://${new URL(item.baseUrl).host}/ws/v1/realtime`);
    }
  });
});

describe('image checks', () => {
  const png = (size = 10) => ({ name: 'a.png', type: 'image/png', size });
  it.each([
    ['four at once with none chosen', 0, [png(), png(), png(), png()], '最多上传 3 张图片。'],
    ['one more than the room left', 2, [png(), png()], '最多上传 3 张图片。'],
    ['three at once', 0, [png(), png(), png()], null],
    ['exactly 5,242,880 bytes', 0, [png(MAX_IMAGE_BYTES)], '单张图片需小于 5 MB。'],
    ['one byte under the limit', 0, [png(MAX_IMAGE_BYTES - 1)], null],
    ['a BMP among PNGs', 0, [png(), { name: 'b.bmp', type: 'image/bmp', size: 10 }], '仅支持 JPG、PNG、WebP 或 GIF 图片。'],
    ['too many is reported before the type', 1, [png(), png(), { name: 'b.bmp', type: 'image/bmp', size: 10 }], '最多上传 3 张图片。'],
  ])('%s', (_, chosen, files, problem) => expect(imageChoiceProblem(chosen, files)).toBe(problem));

  it('takes the content after the first comma of a data URL', () => {
    expect(base64OfDataUrl('data:image/png;base64,AAA,B')).toBe('AAA,B');
    expect(() => base64OfDataUrl('garbage')).toThrow('图片编码无效');
    expect(() => base64OfDataUrl(null)).toThrow('无法读取图片');
  });
});
