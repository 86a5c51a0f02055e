// The onboarding's permissions step on Windows: the input device choice with its refresh, and
// the microphone test panel, which starts anew whenever the device or the list changes under it.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import type { Settings } from '../records/defaults.ts';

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

const EMPTY = '未检测到麦克风，请检查连接或系统设置。';
const UNREADABLE = '暂时无法读取麦克风，请检查系统设置后刷新。';
const SWITCH_FAILED = '麦克风切换失败，请重试。';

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
  const [error, setError] = useState('');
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
        setError(next.length === 0 ? EMPTY : '');
      } catch {
        if (mounted.current && number === sequence.current) setError(UNREADABLE);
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
        setError('');
      },
      () => {
        if (!mounted.current) return;
        setSaving(false);
        setError(SWITCH_FAILED);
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
        <span>麦克风</span>
        <select aria-label="输入源" value={value} disabled={busy} onChange={(event) => choose(event.target.value)}>
          <option value="auto">{defaultDevice !== undefined ? `系统默认（${defaultDevice.name}）` : '系统默认'}</option>
          {devices.map((device) => (
            <option key={device.id} value={device.id}>
              {device.isDefault ? `${device.name}（系统默认）` : device.name}
            </option>
          ))}
        </select>
        <button type="button" aria-label="刷新麦克风列表" disabled={busy} onClick={() => void load(true)}>
          ↻
        </button>
      </div>
      {error !== '' ? <p className="onboardingDeviceError">{error}</p> : null}
      <div key={panelKey}>
        {ports.testPanel?.({
          disabled: loading || saving || devices.length === 0,
          deviceError: error,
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
