// The hidden test mode's page: preset environments, the two endpoints with their rules, save,
// restore and disabling test mode.

import { useEffect, useState, type FormEvent } from 'react';
import { trackAction } from '../../reporting/telemetry.ts';
import { ConfirmDialog } from '../../main/components/ConfirmDialog.tsx';
import type { Settings } from '../../records/defaults.ts';
import { activePreset, baseUrlProblem, ENDPOINT_PRESETS, normalizeBaseUrl, normalizeWebsocketUrl, websocketUrlProblem } from '../endpoints.ts';
import { Card, ErrorLine, messageOf, Spinner, type PageContext } from './parts.tsx';

const ENTRY = { entry: 'settings_window' };

export function TestServicePage({ context, setSaving, onDisabled }: { context: PageContext; setSaving: (saving: boolean) => void; onDisabled: () => void }) {
  const { say, settings } = context;
  const storedBase = String(settings.realtimeServerBaseUrl ?? '');
  const storedSocket = String(settings.realtimeWebsocketUrl ?? '');
  const [base, setBase] = useState(storedBase);
  const [socket, setSocket] = useState(storedSocket);
  const [status, setStatus] = useState<{ text: string; error: boolean } | null>(null);
  const [saving, setSavingHere] = useState(false);
  const [confirming, setConfirming] = useState(false);

  // Stored addresses that change (here or elsewhere) reset the form.
  useEffect(() => {
    setBase(storedBase);
    setSocket(storedSocket);
  }, [storedBase, storedSocket]);

  const baseProblem = baseUrlProblem(base);
  const socketProblem = websocketUrlProblem(socket);
  const normalizedBase = normalizeBaseUrl(base);
  const normalizedSocket = normalizeWebsocketUrl(socket);
  const canSave = !saving && baseProblem === null && socketProblem === null && (normalizedBase !== storedBase || normalizedSocket !== storedSocket);
  const canRestore = !saving && (storedBase !== '' || storedSocket !== '');
  const active = activePreset(base, socket);

  const run = async (patch: Partial<Settings>) => {
    setSaving(true);
    setSavingHere(true);
    try {
      return await context.save({ ...settings, ...patch } as Settings);
    } finally {
      setSaving(false);
      setSavingHere(false);
    }
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!canSave) return;
    setStatus(null);
    try {
      await run({ testModeEnabled: true, realtimeServerBaseUrl: normalizedBase, realtimeWebsocketUrl: normalizedSocket });
      setStatus({ text: say('测试服务地址已保存，下次语音输入时生效。', 'Test endpoints saved. They apply to the next voice input.'), error: false });
      void trackAction('test_service_endpoints_save', { ...ENTRY, customServer: normalizedBase !== '', customWebsocket: normalizedSocket !== '' });
    } catch (error) {
      setStatus({ text: messageOf(error) || say('测试服务地址保存失败。', 'Failed to save test endpoints.'), error: true });
    }
  };

  const restore = async () => {
    setBase('');
    setSocket('');
    setStatus(null);
    try {
      await run({ testModeEnabled: true, realtimeServerBaseUrl: '', realtimeWebsocketUrl: '' });
      setStatus({ text: say('已恢复使用应用内置服务地址。', 'Restored the built-in service endpoints.'), error: false });
    } catch (error) {
      setStatus({ text: messageOf(error) || say('恢复默认地址失败。', 'Failed to restore the default endpoints.'), error: true });
    }
  };

  const disable = async () => {
    try {
      await run({ testModeEnabled: false, realtimeServerBaseUrl: '', realtimeWebsocketUrl: '' });
      setConfirming(false);
      onDisabled();
      void trackAction('test_mode_disable', ENTRY);
    } catch (error) {
      setConfirming(false);
      setStatus({ text: messageOf(error) || say('关闭测试模式失败。', 'Failed to disable test mode.'), error: true });
    }
  };

  return (
    <div className="settingsPage" data-page="test-service">
      <div className="testServiceHeader">
        <span className="testModeBadge">{say('测试模式', 'Test mode')}</span>
        <h2 className="settingsPageTitle">{say('测试服务', 'Test service')}</h2>
        <button type="button" onClick={() => setConfirming(true)}>
          {say('关闭测试模式', 'Disable test mode')}
        </button>
      </div>
      <p className="settingsHint">
        {say(
          '自定义地址仅用于内部联调。语音数据和请求元数据会发送到你配置的服务，请只使用可信地址。',
          'Custom endpoints are for internal testing. Voice data and request metadata are sent to the configured service, so use trusted endpoints only.',
        )}
      </p>
      <form onSubmit={(event) => void submit(event)}>
        <Card title={say('服务环境', 'Service environment')}>
          <div className="endpointPresets">
            {ENDPOINT_PRESETS.map((preset) => (
              <button
                key={preset.id}
                type="button"
                className={`endpointPreset${active === preset.id ? ' active' : ''}`}
                aria-pressed={active === preset.id}
                onClick={() => {
                  setBase(preset.baseUrl);
                  setSocket(preset.websocketUrl);
                  setStatus(null);
                }}
              >
                <strong>{say(preset.label.zh, preset.label.en)}</strong>
                <span>{new URL(preset.baseUrl).host}</span>
              </button>
            ))}
          </div>
          <p className="settingsHint">
            {say('选择环境后会自动填入对应地址，点击“保存地址”后生效；也可以继续手动修改。', 'Selecting an environment fills both endpoints. Save to apply, or edit them manually.')}
          </p>
        </Card>
        <Card>
          <EndpointField
            label={say('服务 Base URL', 'Service Base URL')}
            value={base}
            placeholder="https://speech.example.com"
            hint={say('留空使用应用内置地址；保存时会自动移除末尾斜杠。', 'Leave empty to use the built-in endpoint; trailing slashes are removed on save.')}
            problem={baseProblem}
            onChange={(value) => {
              setBase(value);
              setStatus(null);
            }}
          />
          <EndpointField
            label={say('WebSocket 预期地址', 'Expected WebSocket endpoint')}
            value={socket}
            placeholder="wss://speech.example.com/ws/v1/realtime"
            hint={say(
              '仅用于校验 Ticket 返回的服务地址；连接始终原样使用服务端下发且携带一次性 ticket 的完整 URL。',
              'Only validates the endpoint returned with the ticket; connections always use the server-issued URL containing its one-time ticket.',
            )}
            problem={socketProblem}
            onChange={(value) => {
              setSocket(value);
              setStatus(null);
            }}
          />
          <div className="testServiceActions">
            <button type="submit" className="primary" disabled={!canSave}>
              {saving ? (
                <>
                  <Spinner />
                  {say('正在保存', 'Saving')}
                </>
              ) : (
                say('保存地址', 'Save endpoints')
              )}
            </button>
            <button type="button" disabled={!canRestore} onClick={() => void restore()}>
              {say('恢复默认', 'Restore defaults')}
            </button>
          </div>
          {status !== null && !status.error ? (
            <p className="settingsStatus" role="status">
              {status.text}
            </p>
          ) : null}
          <ErrorLine text={status?.error === true ? status.text : ''} />
        </Card>
      </form>
      {confirming ? (
        <ConfirmDialog
          title={say('关闭测试模式？', 'Disable test mode?')}
          text={say('自定义服务地址会被清空，后续语音输入恢复使用应用内置服务。', 'Custom endpoints will be cleared and future voice input will use the built-in service.')}
          cancel={say('取消', 'Cancel')}
          confirm={say('确认关闭', 'Disable')}
          close={say('关闭', 'Close')}
          busy={saving}
          danger
          onCancel={() => setConfirming(false)}
          onConfirm={() => void disable()}
        />
      ) : null}
    </div>
  );
}

function EndpointField(props: { label: string; value: string; placeholder: string; hint: string; problem: string | null; onChange: (value: string) => void }) {
  return (
    <label className="endpointField">
      <span className="settingsRowTitle">{props.label}</span>
      <input
        type="url"
        inputMode="url"
        autoCapitalize="off"
        autoCorrect="off"
        spellCheck={false}
        placeholder={props.placeholder}
        value={props.value}
        aria-invalid={props.problem !== null}
        onChange={(event) => props.onChange(event.target.value)}
      />
      <span className={props.problem !== null ? 'endpointProblem' : 'settingsHint'}>{props.problem ?? props.hint}</span>
    </label>
  );
}
