// The onboarding's permissions step on Windows: the input device choice with its refresh, and
// the microphone test panel, which starts anew whenever the device or the list changes under it.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { pageText } from '../i18n/uiText.ts';
import type { Settings } from '../settings/defaults.ts';

export interface AudioInputDevice {
  id: string;
  name: string;
  isDefault: boolean;
}

export function readDevices(value: unknown): AudioInputDevice[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((item): item is Record<string, unknown> => typeof item === 'object' && item !== null && typeof item.id === 'string' && item.id !== '')
    .map((item) => ({ id: item.id as string, name: typeof item.name === 'string' ? item.name : (item.id as string), isDefault: item.isDefault === true }));
}

// The device a recording would take: the stored one when listed, else the default, else the first.
export function effectiveDevice(devices: readonly AudioInputDevice[], stored: string): string {
  return devices.find((device) => device.id === stored)?.id ?? devices.find((device) => device.isDefault)?.id ?? devices[0]?.id ?? '';
}

export interface MicrophoneTestSlotProps {
  language: string;
  disabled: boolean;
  deviceError: string;
  onReady(): void;
  onRecording(recording: boolean): void;
  onOpenSystemSettings(): void;
}

export interface MicrophoneStepPorts {
  listDevices(): Promise<unknown>;
  saveDevice(id: string): Promise<unknown>;
  openSystemMicrophoneSettings(): void;
  // The microphone test panel in its onboarding form; absent until it is wired in.
  testPanel?: (props: MicrophoneTestSlotProps) => ReactNode;
}

// Held by name, so that a switch of the interface language shows them anew.
const TEXTS = {
  empty: { zh: '未检测到麦克风，请检查连接或系统设置。', en: 'No microphone found. Check the connection or system settings.' },
  unreadable: { zh: '暂时无法读取麦克风，请检查系统设置后刷新。', en: 'Could not read the microphones. Check system settings, then refresh.' },
  switchFailed: { zh: '麦克风切换失败，请重试。', en: 'Could not switch the microphone. Try again.' },
  microphone: { zh: '麦克风', en: 'Microphone' },
  source: { zh: '输入源', en: 'Input source' },
  systemDefault: { zh: '系统默认', en: 'System default' },
  refresh: { zh: '刷新麦克风列表', en: 'Refresh microphone list' },
} as const;
type DeviceError = 'empty' | 'unreadable' | 'switchFailed' | null;

const bracketed = (text: string, inner: string, language: string) => (language === 'en' ? `${text} (${inner})` : `${text}（${inner}）`);

export function MicrophoneStep({
  settings,
  ports,
  onReady,
  onRecording,
}: {
  settings: Settings;
  ports: MicrophoneStepPorts;
  onReady(): void;
  onRecording(recording: boolean): void;
}) {
  const [devices, setDevices] = useState<AudioInputDevice[]>([]);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [recording, setRecording] = useState(false);
  const [error, setError] = useState<DeviceError>(null);
  const language = settings.uiLanguage === 'en' ? 'en' : 'zh';
  const text = (key: keyof typeof TEXTS) => pageText(TEXTS[key], language);
  const errorText = error === null ? '' : text(error);
  const [resets, setResets] = useState(0);
  const sequence = useRef(0);
  const mounted = useRef(true);
  const listed = useRef<AudioInputDevice[] | null>(null);
  const stored = typeof settings.microphoneDeviceId === 'string' ? settings.microphoneDeviceId : 'auto';
  const storedRef = useRef(stored);
  storedRef.current = stored;

  const load = useCallback(
    async (reset: boolean) => {
      const number = ++sequence.current;
      setLoading(true);
      if (reset) setResets((count) => count + 1);
      try {
        const next = readDevices(await ports.listDevices());
        if (!mounted.current || number !== sequence.current) return;
        const before = listed.current;
        if (!reset && before !== null && effectiveDevice(before, storedRef.current) !== effectiveDevice(next, storedRef.current)) {
          setResets((count) => count + 1);
        }
        listed.current = next;
        setDevices(next);
        setError(next.length === 0 ? 'empty' : null);
      } catch {
        if (mounted.current && number === sequence.current) setError('unreadable');
      } finally {
        if (mounted.current && number === sequence.current) setLoading(false);
      }
    },
    [ports],
  );

  useEffect(() => {
    mounted.current = true;
    void load(true);
    const onFocus = () => void load(false);
    window.addEventListener('focus', onFocus);
    return () => {
      mounted.current = false;
      window.removeEventListener('focus', onFocus);
    };
  }, [load]);

  const choose = (id: string) => {
    setSaving(true);
    setResets((count) => count + 1);
    ports.saveDevice(id).then(
      () => {
        if (!mounted.current) return;
        setSaving(false);
        setError(null);
      },
      () => {
        if (!mounted.current) return;
        setSaving(false);
        setError('switchFailed');
      },
    );
  };

  const defaultDevice = devices.find((device) => device.isDefault);
  const value = devices.some((device) => device.id === stored) ? stored : 'auto';
  const busy = loading || saving || recording;
  const panelKey = `${stored}|${resets}`;
  return (
    <div className="onboardingMicrophone">
      <div className="onboardingDeviceField">
        <span>{text('microphone')}</span>
        <select aria-label={text('source')} value={value} disabled={busy} onChange={(event) => choose(event.target.value)}>
          <option value="auto">{defaultDevice !== undefined ? bracketed(text('systemDefault'), defaultDevice.name, language) : text('systemDefault')}</option>
          {devices.map((device) => (
            <option key={device.id} value={device.id}>
              {device.isDefault ? `${device.name}${language === 'en' ? ' (system default)' : '（系统默认）'}` : device.name}
            </option>
          ))}
        </select>
        <button type="button" aria-label={text('refresh')} disabled={busy} onClick={() => void load(true)}>
          ↻
        </button>
      </div>
      {errorText !== '' ? <p className="onboardingDeviceError">{errorText}</p> : null}
      <div key={panelKey}>
        {ports.testPanel?.({
          language,
          disabled: loading || saving || devices.length === 0,
          deviceError: errorText,
          onReady,
          onRecording: (next) => {
            setRecording(next);
            onRecording(next);
          },
          onOpenSystemSettings: ports.openSystemMicrophoneSettings,
        })}
      </div>
    </div>
  );
}
