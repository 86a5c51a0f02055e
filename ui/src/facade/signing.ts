// Signing of the service parameters that every service-backed command carries.
//
// The key id and the secret are settings of the web interface's build
// (VITE_NIMBRA_SERVER_KEY_ID, VITE_NIMBRA_SERVER_SECRET_KEY); the secret is never part of the
// sources. Each signing asks the program for a fresh context and takes the current time.

import md5 from 'blueimp-md5';

export interface SigningContext {
  product?: string;
  appVersion?: string | number;
  client?: string;
  mid?: string | number;
  vendor?: string;
  screen?: string | number;
  model?: string | number;
  imei?: string | number;
  network?: string;
  keyfrom?: string;
  abtest?: string;
  vmuuid?: string;
  [field: string]: unknown;
}

export type SignedParams = SigningContext & {
  keyid: string;
  mysticTime: number;
  sign: string;
  pointParam: string;
};

export interface SigningConfig {
  keyId: string | undefined;
  secret: string | undefined;
}

export type ParamValue = string | number | boolean | null | undefined;

export const KEY_ID_SETTING = 'VITE_NIMBRA_SERVER_KEY_ID';
export const SECRET_SETTING = 'VITE_NIMBRA_SERVER_SECRET_KEY';

// Stand-ins for context fields the program left out; they are signed but not sent.
const CONTEXT_DEFAULTS = {
  appVersion: 1,
  client: 'web',
  mid: 1,
  vendor: 'web',
  screen: 1,
  model: 1,
  imei: 1,
  network: 'wifi',
  vmuuid: 'abcdefg',
} as const;

const CONTEXT_FIELDS = [
  'product',
  'appVersion',
  'client',
  'mid',
  'vendor',
  'screen',
  'model',
  'imei',
  'network',
  'keyfrom',
  'vmuuid',
] as const;

export function buildSigningConfig(env: Record<string, string | undefined>): SigningConfig {
  return { keyId: env[KEY_ID_SETTING], secret: env[SECRET_SETTING] };
}

function text(value: ParamValue): string {
  if (typeof value === 'boolean') return value ? 'true' : 'false';
  return String(value);
}

// Byte order of UTF-16 code units, as Array.prototype.sort without a comparator.
function codeUnitOrder(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function genSign(parameters: Record<string, ParamValue>, secret: string): { sign: string; pointParam: string } {
  const names = Object.keys(parameters)
    .filter((name) => parameters[name] !== '' && parameters[name] !== undefined)
    .sort(codeUnitOrder);
  const pairs = names.map((name) => `${name}=${text(parameters[name])}`);
  pairs.push(`key=${secret}`);
  return { sign: md5(pairs.join('&')), pointParam: [...names, 'key'].join(',') };
}

export class SigningError extends Error {
  override name = 'SigningError';
}

function required(value: string | undefined, setting: string): string {
  const trimmed = value?.trim() ?? '';
  if (trimmed === '') throw new SigningError(`实时语音服务签名配置缺失：${setting}`);
  return trimmed;
}

export function signContext(context: SigningContext, config: SigningConfig, nowMs: number): SignedParams {
  const keyId = required(config.keyId, KEY_ID_SETTING);
  const secret = required(config.secret, SECRET_SETTING);
  const parameters: Record<string, ParamValue> = {};
  for (const field of CONTEXT_FIELDS) {
    const value = context[field] as ParamValue;
    parameters[field] = value ?? (CONTEXT_DEFAULTS as Record<string, ParamValue>)[field];
  }
  parameters.keyid = keyId;
  parameters.mysticTime = nowMs;
  parameters.abtest = context.abtest as ParamValue;
  const { sign, pointParam } = genSign(parameters, secret);
  const signed = { ...context, keyid: keyId, mysticTime: nowMs, sign, pointParam };
  if (typeof signed.mysticTime !== 'number' || !Number.isFinite(signed.mysticTime)) {
    throw new SigningError('实时语音服务签名结果缺少 mysticTime');
  }
  for (const field of ['keyid', 'sign', 'pointParam'] as const) {
    if (typeof signed[field] !== 'string' || signed[field].trim() === '') {
      throw new SigningError(`实时语音服务签名结果缺少 ${field}`);
    }
  }
  return signed;
}
