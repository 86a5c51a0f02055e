import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { createFacade } from './facade.ts';
import { AppRequestError } from './requestError.ts';
import { genSign, signContext, type SigningContext } from './signing.ts';
import { fakeBridge } from './testing.ts';

// The rule, written out independently of the module: names sorted by code unit, empty values
// left out, the secret appended as "key", MD5 of the UTF-8 text.
function expectedSign(fields: Record<string, string | number>, secret: string) {
  const names = Object.keys(fields)
    .filter((name) => fields[name] !== '')
    .sort();
  const text = [...names.map((name) => `${name}=${fields[name]}`), `key=${secret}`].join('&');
  return {
    sign: createHash('md5').update(Buffer.from(text, 'utf8')).digest('hex'),
    pointParam: [...names, 'key'].join(','),
  };
}

const SECRET = 'Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z';
const CONFIG = { keyId: 'nimbra_pc_main', secret: SECRET };
const NOW = 1_736_000_000_123;

const FULL_CONTEXT: SigningContext = {
  product: 'velmora',
  appVersion: '1.1.0',
  client: 'pc',
  mid: '10.0.22631',
  vendor: 'official',
  screen: '1920x1080',
  model: 'Surface 7',
  imei: 'device-7f3a',
  network: 'wifi',
  keyfrom: 'velmora.1.1.0.pc',
  abtest: '5',
  vmuuid: 'c8a1d6e4-0a7b-4b8e-9a51-2f1e7d3c6b90',
};

describe('signContext', () => {
  const cases: Array<{ name: string; context: SigningContext; signed: Record<string, string | number> }> = [
    {
      name: 'a full context',
      context: FULL_CONTEXT,
      signed: { ...(FULL_CONTEXT as Record<string, string>), keyid: 'nimbra_pc_main', mysticTime: NOW },
    },
    {
      name: 'an empty abtest, signed without it',
      context: { ...FULL_CONTEXT, abtest: '' },
      signed: { ...(FULL_CONTEXT as Record<string, string>), abtest: '', keyid: 'nimbra_pc_main', mysticTime: NOW },
    },
    {
      name: 'missing fields, signed with their stand-ins',
      context: { product: 'velmora', keyfrom: 'velmora.1.1.0.pc', abtest: '0' },
      signed: {
        product: 'velmora',
        appVersion: 1,
        client: 'web',
        mid: 1,
        vendor: 'web',
        screen: 1,
        model: 1,
        imei: 1,
        network: 'wifi',
        keyfrom: 'velmora.1.1.0.pc',
        vmuuid: 'abcdefg',
        abtest: '0',
        keyid: 'nimbra_pc_main',
        mysticTime: NOW,
      },
    },
    {
      name: 'text beyond ASCII, hashed as UTF-8',
      context: { ...FULL_CONTEXT, model: '华为 MateBook 14', vendor: 'Orvane公司' },
      signed: {
        ...(FULL_CONTEXT as Record<string, string>),
        model: '华为 MateBook 14',
        vendor: 'Orvane公司',
        keyid: 'nimbra_pc_main',
        mysticTime: NOW,
      },
    },
  ];

  it.each(cases)('matches an independent MD5 for $name', ({ context, signed }) => {
    const result = signContext(context, CONFIG, NOW);
    const expected = expectedSign(signed, SECRET);
    expect(result.sign).toBe(expected.sign);
    expect(result.pointParam).toBe(expected.pointParam);
    expect(result.sign).toMatch(/^[0-9a-f]{32}$/);
    expect(result.keyid).toBe('nimbra_pc_main');
    expect(result.mysticTime).toBe(NOW);
  });

  it('passes the context through unchanged: defaults are signed but not sent, an empty abtest is sent', () => {
    const sparse = signContext({ product: 'velmora', abtest: '' }, CONFIG, NOW);
    expect(Object.keys(sparse).sort()).toEqual(['abtest', 'keyid', 'mysticTime', 'pointParam', 'product', 'sign']);
    expect(sparse.abtest).toBe('');
    expect(sparse.pointParam.split(',')).not.toContain('abtest');
    expect(sparse.pointParam.split(',')).toContain('vmuuid');
  });

  it('orders names by code unit and always ends with key', () => {
    const names = signContext(FULL_CONTEXT, CONFIG, NOW).pointParam.split(',');
    expect(names.indexOf('appVersion')).toBeLessThan(names.indexOf('client'));
    expect(names.indexOf('keyfrom')).toBeLessThan(names.indexOf('keyid'));
    expect(names.at(-1)).toBe('key');
    // Upper case before lower case, as UTF-16 code units order them.
    expect(genSign({ b: 1, B: 2, a: 3 }, 's').pointParam).toBe('B,a,b,key');
  });

  it('writes booleans and numbers as text and drops undefined values', () => {
    const result = genSign({ flag: true, off: false, n: 1.5, gone: undefined, empty: '' }, SECRET);
    const text = `flag=true&n=1.5&off=false&key=${SECRET}`;
    expect(result.sign).toBe(createHash('md5').update(text).digest('hex'));
    expect(result.pointParam).toBe('flag,n,off,key');
  });

  it.each([
    [{ keyId: undefined, secret: SECRET }, '实时语音服务签名配置缺失：VITE_NIMBRA_SERVER_KEY_ID'],
    [{ keyId: '  ', secret: SECRET }, '实时语音服务签名配置缺失：VITE_NIMBRA_SERVER_KEY_ID'],
    [{ keyId: 'nimbra_pc_main', secret: '' }, '实时语音服务签名配置缺失：VITE_NIMBRA_SERVER_SECRET_KEY'],
  ])('refuses to sign without its configuration (%o)', (config, message) => {
    expect(() => signContext(FULL_CONTEXT, config, NOW)).toThrow(message);
  });

  it('fails without a finite time', () => {
    expect(() => signContext(FULL_CONTEXT, CONFIG, Number.NaN)).toThrow('实时语音服务签名结果缺少 mysticTime');
  });

  it('trims the configured key id before using it', () => {
    expect(signContext(FULL_CONTEXT, { keyId: ' nimbra_pc_main\n', secret: SECRET }, NOW).keyid).toBe('nimbra_pc_main');
  });
});

describe('signed commands of the facade', () => {
  it('fetch a fresh context for every call and send it back with the signature', async () => {
    const bridge = fakeBridge({
      get_realtime_ticket_signing_context: () => ({ ...FULL_CONTEXT }),
      get_weekly_usage: () => ({ weeklyQuota: 1 }),
      list_hot_words: () => [],
    });
    let clock = NOW;
    const facade = createFacade({ bridge, label: 'main', signing: CONFIG, isWindows: () => true, now: () => clock++ });

    await facade.getWeeklyUsage();
    await facade.listHotWords(2, 20, 'vel');
    const contexts = bridge.calls.filter((call) => call.command === 'get_realtime_ticket_signing_context');
    expect(contexts).toHaveLength(2);

    const usage = bridge.calls.find((call) => call.command === 'get_weekly_usage')!.args.signedParams as Record<string, unknown>;
    expect(usage).toMatchObject({ ...FULL_CONTEXT, keyid: 'nimbra_pc_main', mysticTime: NOW });
    expect(usage.sign).toBe(expectedSign({ ...(FULL_CONTEXT as Record<string, string>), keyid: 'nimbra_pc_main', mysticTime: NOW }, SECRET).sign);

    const hotWords = bridge.calls.find((call) => call.command === 'list_hot_words')!.args;
    expect(hotWords).toMatchObject({ page: 2, limit: 20, keyword: 'vel' });
    expect((hotWords.signedParams as { mysticTime: number }).mysticTime).toBe(NOW + 1);
  });

  it('turn a signing failure into an AppRequestError before any command is sent', async () => {
    const bridge = fakeBridge({ get_realtime_ticket_signing_context: () => FULL_CONTEXT });
    const facade = createFacade({ bridge, label: 'recorder', signing: { keyId: 'nimbra_pc_main', secret: undefined }, isWindows: () => true });
    const failure = await facade.getRealtimeTicket({ errorMode: 'silent' }).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(AppRequestError);
    expect(failure).toMatchObject({ code: 'REQUEST_FAILED', message: '实时语音服务签名配置缺失：VITE_NIMBRA_SERVER_SECRET_KEY' });
    expect(bridge.calls.map((call) => call.command)).toEqual(['get_realtime_ticket_signing_context']);

    // Unwrapped signed commands reject with the failure itself.
    await expect(facade.recoverLocalRecording('utt-1')).rejects.toThrow('实时语音服务签名配置缺失');
  });
});
