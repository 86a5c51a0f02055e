import { describe, expect, it } from 'vitest';
import { normalizeRealtimeError, RealtimeInputError, serviceError } from './errors.ts';
import { closeErrorCode, EventIdFilter, isRecoverableClose, parseServerEvent } from './protocol.ts';
import { ticketGrant } from '../speech/testkit.ts';
import { validateTicketGrant } from './ticket.ts';

function refusal(grant: unknown): { code: string; message: string } | null {
  try {
    validateTicketGrant(grant);
    return null;
  } catch (error) {
    expect(error).toBeInstanceOf(RealtimeInputError);
    const failure = error as RealtimeInputError;
    expect(failure.scope).toBe('CONNECTION');
    expect(failure.retryable).toBe(false);
    return { code: failure.code, message: failure.message };
  }
}

describe('ticket validation', () => {
  const url = (websocketUrl: string, ticket = 'tk-1') => ticketGrant({ info: { websocketUrl, ticket } });
  it.each([
    ['no grant', null, 'TICKET_RESPONSE_INVALID', '实时语音服务返回的 ticket grant 无效。'],
    ['no ticketInfo', {}, 'TICKET_RESPONSE_INVALID', '实时语音服务返回的 ticketInfo 无效。'],
    ['limits not an object', ticketGrant({ info: { limits: [] } }), 'TICKET_RESPONSE_INVALID', '实时语音服务返回的 limits 无效。'],
    ['blank address', url('  '), 'TICKET_RESPONSE_INVALID', '实时语音服务返回的 websocketUrl 无效。'],
    ['unparsable address', url('not a url'), 'TICKET_RESPONSE_INVALID', '实时语音服务返回了无效的 WebSocket 地址。'],
    ['https scheme', url('https://speech.example/ws?ticket=tk-1'), 'TICKET_RESPONSE_INVALID', '实时语音服务返回了不受支持的连接地址。'],
    ['plain ws to a remote host', url('ws://speech.example/ws?ticket=tk-1'), 'TICKET_RESPONSE_INVALID', '实时语音服务返回了不受支持的连接地址。'],
    ['blank ticket', url('wss://speech.example/ws?ticket=tk-1', ' '), 'TICKET_RESPONSE_INVALID', '实时语音服务返回的 ticket 无效。'],
    ['ticket twice', url('wss://speech.example/ws?ticket=tk-1&ticket=tk-1'), 'TICKET_RESPONSE_INVALID', '实时语音服务返回的连接凭证无效。'],
    ['another ticket in the address', url('wss://speech.example/ws?ticket=tk-2'), 'TICKET_RESPONSE_INVALID', '实时语音服务返回的连接凭证无效。'],
    ['protocol 2', ticketGrant({ info: { protocolVersion: 2 } }), 'PROTOCOL_UNSUPPORTED', '实时语音协议版本不匹配，请升级客户端。'],
    ['44.1 kHz', ticketGrant({ audio: { sampleRateHz: 44100 } }), 'AUDIO_FORMAT_UNSUPPORTED', '服务端下发的音频格式不受当前客户端支持。'],
    ['no expiry', ticketGrant({ info: { ticketExpiresAt: '' } }), 'TICKET_RESPONSE_INVALID', '实时语音服务返回的 ticketExpiresAt 无效。'],
    ['idle time-out 0', ticketGrant({ connection: { idleTimeoutMs: 0 } }), 'TICKET_RESPONSE_INVALID', '实时语音服务返回的 idleTimeoutMs 无效。'],
    ['frame limit 1', ticketGrant({ audio: { maxAudioFrameBytes: 1 } }), 'TICKET_RESPONSE_INVALID', '实时语音服务返回的 maxAudioFrameBytes 无效。'],
    ['infinite byte cap', ticketGrant({ audio: { maxAudioBytes: Infinity } }), 'TICKET_RESPONSE_INVALID', '实时语音服务返回的 maxAudioBytes 无效。'],
  ])('refuses %s', (_name, grant, code, message) => {
    expect(refusal(grant)).toEqual({ code, message });
  });

  it('accepts a ticket at the limits and narrows the flags to exact true', () => {
    const ticket = validateTicketGrant(
      ticketGrant({
        info: { websocketUrl: ' wss://speech.example/v1?x=1&ticket=tk-1 ', ticket: ' tk-1 ' },
        audio: { maxAudioFrameBytes: 2 },
        capabilities: { segmentResumeV1: 'true', generationStreaming: true },
      }),
    );
    expect(ticket.websocketUrl).toBe('wss://speech.example/v1?x=1&ticket=tk-1');
    expect(ticket.ticket).toBe('tk-1');
    expect(ticket.audioPolicy.maxAudioFrameBytes).toBe(2);
    expect(ticket.capabilities).toEqual({ generationStreaming: true, segmentResumeV1: false });
    expect(validateTicketGrant(ticketGrant({ info: { capabilities: 'none' } })).capabilities.segmentResumeV1).toBe(false);
    expect(refusal(ticketGrant({ info: { websocketUrl: 'ws://localhost:80/x?ticket=tk-1' } }))).toBeNull();
  });
});

describe('server envelope', () => {
  const good = { v: 1, type: 'transcript.partial', eventId: 'e1', timestamp: 't', payload: { revision: 1 } };
  it.each([
    ['not JSON', '{oops'],
    ['an array', '[1]'],
    ['version 2', JSON.stringify({ ...good, v: 2 })],
    ['no event id', JSON.stringify({ ...good, eventId: undefined })],
    ['an array payload', JSON.stringify({ ...good, payload: [] })],
    ['a numeric utterance id', JSON.stringify({ ...good, utteranceId: 5 })],
    ['a binary message', new ArrayBuffer(4)],
  ])('drops %s', (_name, raw) => {
    expect(parseServerEvent(raw)).toBeNull();
  });

  it('reads a full envelope', () => {
    expect(parseServerEvent(JSON.stringify({ ...good, utteranceId: 'u', sessionId: 's', requestId: 'r', extra: 1 }))).toEqual({
      ...good,
      utteranceId: 'u',
      sessionId: 's',
      requestId: 'r',
    });
  });
});

describe('close codes', () => {
  it.each([
    [4001, false, 'IDLE_TIMEOUT'],
    [4002, false, 'REPLACED_BY_NEW_CONNECTION'],
    [4003, false, 'CONNECTION_LEASE_LOST'],
    [1008, false, 'WS_CLOSED_1008'],
    [1006, true, 'WS_CLOSED_1006'],
    [1000, true, 'WS_CLOSED_1000'],
    [0, true, 'WS_CLOSED_ABNORMAL'],
  ])('%i: recoverable %s, %s', (code, recoverable, name) => {
    expect(isRecoverableClose(code)).toBe(recoverable);
    expect(closeErrorCode(code)).toBe(name);
  });
});

describe('errors', () => {
  it('normalises any thrown value', () => {
    expect(normalizeRealtimeError({ message: ' ', code: 'AUTH_REQUIRED', scope: 'GENERATION', retryable: 'yes', retryAfterMs: 5 })).toMatchObject({
      name: 'RealtimeInputError',
      message: '实时语音服务暂时不可用，请稍后重试。',
      code: 'AUTH_REQUIRED',
      scope: 'GENERATION',
      retryable: false,
      retryAfterMs: 5,
    });
    expect(normalizeRealtimeError(new Error('boom'))).toMatchObject({ message: 'boom', code: 'REALTIME_SERVICE_UNAVAILABLE', scope: 'CONNECTION' });
    const own = new RealtimeInputError({ message: 'x', code: 'X' });
    expect(normalizeRealtimeError(own)).toBe(own);
  });

  it.each([
    ['generation.failed', { code: 'LLM_TIMEOUT', message: 'raw' }, 'GENERATION', '这次处理没有完成，请稍后再试。'],
    ['generation.failed', { code: 'OTHER', retryable: true }, 'GENERATION', '这次处理没有完成，请稍后再试。'],
    ['generation.failed', { code: 'OTHER' }, 'GENERATION', '这次处理没有完成，请重新进行语音输入。'],
    ['utterance.failed', { code: 'WEEKLY_QUOTA_EXCEEDED' }, 'UTTERANCE', '本周免费字符额度已用完，请等待下周额度重置。'],
    ['utterance.failed', { code: 'X', message: 'service says' }, 'UTTERANCE', 'service says'],
    ['error', { code: 'X', retryable: true, scope: 'CONNECTION' }, 'CONNECTION', '实时语音服务暂时不可用，请稍后重试。'],
    ['error', { scope: 'bogus' }, 'UTTERANCE', '本次语音输入未能完成，请重新录制。'],
    ['audio.failed', { code: 'A' }, 'AUDIO_STORAGE', '本次语音输入未能完成，请重新录制。'],
  ])('%s %j reads as scope %s: %s', (type, payload, scope, message) => {
    expect(serviceError({ type, payload })).toMatchObject({ scope, message });
  });

  it('names the interruption code when the service gives none', () => {
    expect(serviceError({ type: 'utterance.interrupted', payload: { retryAfterMs: NaN } })).toMatchObject({
      code: 'CLIENT_DISCONNECTED',
      retryAfterMs: 0,
    });
    expect(serviceError({ type: 'utterance.failed', payload: {} }).code).toBe('REALTIME_INPUT_FAILED');
  });
});

describe('event id filter', () => {
  it('accepts each id once per scope and forgets the oldest past 512', () => {
    const filter = new EventIdFilter();
    expect(filter.accept('', 'a')).toBe(false);
    expect(filter.accept('s1', '')).toBe(false);
    expect(filter.accept('s1', 'a')).toBe(true);
    expect(filter.accept('s1', 'a')).toBe(false);
    expect(filter.accept('s2', 'a')).toBe(true);
    for (let i = 0; i < 512; i += 1) filter.accept('s2', `id-${i}`);
    expect(filter.accept('s2', 'a')).toBe(true);
    expect(filter.accept('s2', 'id-511')).toBe(false);
    filter.reset();
    expect(filter.accept('s2', 'id-511')).toBe(true);
  });
});
