// The test service page's endpoints: the presets and the address rules. The program checks the
// same rules again when it stores them; these only keep a bad address out of the form.

export interface EndpointPreset {
  id: 'production' | 'test' | 'development' | 'local';
  label: { zh: string; en: string };
  baseUrl: string;
  websocketUrl: string;
}

const REALTIME_PATH = '/ws/v1/realtime';

// The speech service hosts are deployment settings of the interface build (VITE_VELMORA_*);
// without them the build carries placeholder hosts that reach nothing.
const env = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};
const host = (name: string, fallback: string) => (env[name]?.trim() ? String(env[name]).trim() : fallback);

function preset(id: EndpointPreset['id'], label: EndpointPreset['label'], baseUrl: string): EndpointPreset {
  const url = new URL(baseUrl);
  const socketScheme = url.protocol === 'https:' ? 'wss:' : 'ws:';
  return { id, label, baseUrl, websocketUrl: `${socketScheme}//${url.host}${REALTIME_PATH}` };
}

export const ENDPOINT_PRESETS: readonly EndpointPreset[] = [
  preset('production', { zh: '线上', en: 'Production' }, host('VITE_VELMORA_PRODUCTION_SERVICE', 'https://api.velmora.example')),
  preset('test', { zh: '测试', en: 'Test' }, host('VITE_VELMORA_TEST_SERVICE', 'https://api-test.velmora.example')),
  preset('development', { zh: '开发', en: 'Development' }, host('VITE_VELMORA_DEVELOPMENT_SERVICE', 'https://api-dev.velmora.example')),
  preset('local', { zh: '本地', en: 'Local' }, 'http://127.0.0.1:16521'),
];

export function normalizeBaseUrl(value: string): string {
  return value.trim().replace(/\/+$/, '');
}

export function normalizeWebsocketUrl(value: string): string {
  return value.trim();
}

// The account's ticket request and the voice go to this service: unencrypted only to this machine.
const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);
const plainToElsewhere = (url: URL, plain: string) => url.protocol === plain && !LOOPBACK_HOSTS.has(url.hostname.toLowerCase());

function parse(value: string): URL | null {
  try {
    return new URL(value);
  } catch {
    return null;
  }
}

// Each answers null for a valid value (empty means the built-in endpoint) or the error text.
export function baseUrlProblem(value: string): string | null {
  const text = value.trim();
  if (text === '') return null;
  const url = parse(text);
  if (url === null) return '服务 Base URL 格式无效。';
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.hostname === '') {
    return '服务 Base URL 必须是完整的 HTTP 或 HTTPS 地址。';
  }
  if (url.search !== '' || url.hash !== '' || text.includes('?') || text.includes('#')) return '服务 Base URL 不能包含查询参数或锚点。';
  if (plainToElsewhere(url, 'http:')) return '服务 Base URL 只有本机地址可以使用 HTTP，其他地址请使用 HTTPS。';
  return null;
}

export function websocketUrlProblem(value: string): string | null {
  const text = value.trim();
  if (text === '') return null;
  const url = parse(text);
  if (url === null) return 'WebSocket 地址格式无效。';
  if ((url.protocol !== 'ws:' && url.protocol !== 'wss:') || url.hostname === '') return 'WebSocket 地址必须是完整的 WS 或 WSS 地址。';
  if ([...url.searchParams.keys()].some((key) => key.toLowerCase() === 'ticket')) return 'WebSocket 地址不能包含 ticket 参数。';
  if (url.hash !== '' || text.includes('#')) return 'WebSocket 地址不能包含锚点。';
  if (plainToElsewhere(url, 'ws:')) return 'WebSocket 地址只有本机地址可以使用 WS，其他地址请使用 WSS。';
  return null;
}

export function activePreset(baseUrl: string, websocketUrl: string): EndpointPreset['id'] | null {
  const base = normalizeBaseUrl(baseUrl);
  const socket = normalizeWebsocketUrl(websocketUrl);
  return ENDPOINT_PRESETS.find((item) => item.baseUrl === base && item.websocketUrl === socket)?.id ?? null;
}
