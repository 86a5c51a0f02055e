// The realtime ticket the program hands out, checked field by field before any socket opens.

import { realtimeError, t, type RealtimeInputError } from './errors.ts';

export interface RealtimeTicket {
  websocketUrl: string;
  ticket: string;
  ticketExpiresAt: string;
  protocolVersion: 1;
  connectionPolicy: { heartbeatIntervalMs: number; heartbeatTimeoutMs: number; idleTimeoutMs: number; maxLifetimeMs: number };
  audioPolicy: {
    encoding: 'PCM_S16LE';
    sampleRateHz: 16000;
    channels: 1;
    recommendedFrameDurationMs: number;
    maxAudioFrameBytes: number;
    maxRecordingDurationMs: number;
    maxAudioBytes: number;
  };
  limits: { maxActiveRecordings: number; maxInFlightGenerations: number };
  capabilities: { generationStreaming: boolean; segmentResumeV1: boolean };
}

export type TicketProvider = () => Promise<unknown>;

type Record_ = Record<string, unknown>;
const isObject = (value: unknown): value is Record_ =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

const invalid = (code: string, message: string): RealtimeInputError => realtimeError(code, 'CONNECTION', false, message);
const invalidField = (name: string) => invalid('TICKET_RESPONSE_INVALID', t('realtimeV2.invalid_field', { name }));

// Plain "ws:" would carry the ticket and the user's voice unencrypted; it is accepted only
// towards this machine (local stand-ins and test services).
function isLoopbackHost(hostname: string): boolean {
  const host = hostname.replace(/^\[|\]$/g, '').toLowerCase();
  return host === 'localhost' || host === '::1' || /^127(\.\d{1,3}){3}$/.test(host);
}

function positive(group: Record_, name: string): number {
  const value = group[name];
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) throw invalidField(name);
  return value;
}

export function validateTicketGrant(grant: unknown): RealtimeTicket {
  if (!isObject(grant)) throw invalidField('ticket grant');
  const info = grant.ticketInfo;
  if (!isObject(info)) throw invalidField('ticketInfo');
  for (const name of ['connectionPolicy', 'audioPolicy', 'limits'] as const) {
    if (!isObject(info[name])) throw invalidField(name);
  }
  if (!nonBlank(info.websocketUrl)) throw invalidField('websocketUrl');
  const address = info.websocketUrl.trim();
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    throw invalid('TICKET_RESPONSE_INVALID', t('realtimeV2.error_0'));
  }
  if (!(url.protocol === 'wss:' || (url.protocol === 'ws:' && isLoopbackHost(url.hostname)))) {
    throw invalid('TICKET_RESPONSE_INVALID', t('realtimeV2.error_1'));
  }
  if (!nonBlank(info.ticket)) throw invalidField('ticket');
  const ticket = info.ticket.trim();
  const carried = url.searchParams.getAll('ticket');
  if (carried.length !== 1 || carried[0] !== ticket) throw invalid('TICKET_RESPONSE_INVALID', t('realtimeV2.error_2'));
  if (info.protocolVersion !== 1) throw invalid('PROTOCOL_UNSUPPORTED', t('realtimeV2.error_3'));
  const audio = info.audioPolicy as Record_;
  if (audio.encoding !== 'PCM_S16LE' || audio.sampleRateHz !== 16000 || audio.channels !== 1) {
    throw invalid('AUDIO_FORMAT_UNSUPPORTED', t('realtimeV2.error_4'));
  }
  if (!nonBlank(info.ticketExpiresAt)) throw invalidField('ticketExpiresAt');
  const connection = info.connectionPolicy as Record_;
  const limits = info.limits as Record_;
  const connectionPolicy = {
    heartbeatIntervalMs: positive(connection, 'heartbeatIntervalMs'),
    heartbeatTimeoutMs: positive(connection, 'heartbeatTimeoutMs'),
    idleTimeoutMs: positive(connection, 'idleTimeoutMs'),
    maxLifetimeMs: positive(connection, 'maxLifetimeMs'),
  };
  const recommendedFrameDurationMs = positive(audio, 'recommendedFrameDurationMs');
  const maxAudioFrameBytes = audio.maxAudioFrameBytes;
  if (typeof maxAudioFrameBytes !== 'number' || !Number.isFinite(maxAudioFrameBytes) || maxAudioFrameBytes < 2) {
    throw invalidField('maxAudioFrameBytes');
  }
  const audioPolicy = {
    encoding: 'PCM_S16LE' as const,
    sampleRateHz: 16000 as const,
    channels: 1 as const,
    recommendedFrameDurationMs,
    maxAudioFrameBytes,
    maxRecordingDurationMs: positive(audio, 'maxRecordingDurationMs'),
    maxAudioBytes: positive(audio, 'maxAudioBytes'),
  };
  const limitValues = {
    maxActiveRecordings: positive(limits, 'maxActiveRecordings'),
    maxInFlightGenerations: positive(limits, 'maxInFlightGenerations'),
  };
  const capabilities = isObject(info.capabilities) ? info.capabilities : {};
  return {
    websocketUrl: address,
    ticket,
    ticketExpiresAt: info.ticketExpiresAt.trim(),
    protocolVersion: 1,
    connectionPolicy,
    audioPolicy,
    limits: limitValues,
    capabilities: {
      generationStreaming: capabilities.generationStreaming === true,
      segmentResumeV1: capabilities.segmentResumeV1 === true,
    },
  };
}
