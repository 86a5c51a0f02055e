// The permissions page: the microphone row (on Windows a check of the device rather than a
// grant), the accessibility row when the system needs it, and the error line under them.

import type { PermissionEntry, PermissionKind } from '../../facade/permissions.ts';
import type { PermissionView } from './views.ts';
import { Card, ErrorLine, Row, Spinner, type PageContext, type Say } from './parts.tsx';

function grantButtonText(status: string, say: Say): string {
  if (status === 'unavailable') return say('当前系统不可用', 'Unavailable');
  if (status === 'restricted') return say('受系统限制', 'Restricted');
  if (status === 'denied') return say('去开启', 'Enable');
  return say('立即开启', 'Enable now');
}

export function microphoneCheckText(entry: PermissionEntry, say: Say): string {
  switch (entry.issue) {
    case 'no-input-device':
      return say('未找到麦克风，请连接输入设备后重试。', 'No microphone was found. Connect an input device and try again.');
    case 'no-sound':
      return say(
        '麦克风输入流可用，但未检测到明显声音；请检查输入源或进行试音。',
        'The microphone stream is available, but no clear sound was detected. Check the input source or run a test.',
      );
    case 'device-error':
      return say(
        '麦克风不可访问，请检查 Windows 麦克风权限或设备占用情况。',
        'The microphone is unavailable. Check Windows microphone access or whether another app is using it.',
      );
    default:
      return entry.status === 'granted'
        ? say('麦克风可用，已检测到声音。', 'Microphone available. Sound was detected.')
        : say('尚未检查麦克风。', 'The microphone has not been checked yet.');
  }
}

function GrantControl({ entry, permissions, say }: { entry: PermissionEntry; permissions: PermissionView; say: Say }) {
  if (entry.status === 'granted') {
    return (
      <span className="permissionGranted">
        <span aria-hidden="true">✓</span>
        {say('已开启', 'Enabled')}
      </span>
    );
  }
  const running = permissions.requesting === entry.kind;
  return (
    <button type="button" disabled={running || entry.status === 'unavailable'} onClick={() => void permissions.request(entry.kind)}>
      {running ? (
        <>
          <Spinner />
          {say('处理中', 'Working')}
        </>
      ) : (
        grantButtonText(entry.status, say)
      )}
    </button>
  );
}

function MicrophoneCheck({ entry, permissions, say }: { entry: PermissionEntry; permissions: PermissionView; say: Say }) {
  const running = permissions.requesting === 'microphone';
  const needsSettings = entry.status === 'denied' || entry.status === 'restricted' || entry.issue === 'device-error';
  return (
    <div className="microphoneCheck">
      <span className={`microphoneCheckResult status-${entry.status}`}>{microphoneCheckText(entry, say)}</span>
      <button type="button" disabled={running} onClick={() => void permissions.request('microphone')}>
        {running ? (
          <>
            <Spinner />
            {say('检测中', 'Checking')}
          </>
        ) : entry.status === 'not-determined' ? (
          say('检查麦克风', 'Check microphone')
        ) : (
          say('重新检测', 'Check again')
        )}
      </button>
      {needsSettings ? (
        <button type="button" onClick={() => void permissions.openSettings('microphone' as PermissionKind)}>
          {say('打开设置', 'Open settings')}
        </button>
      ) : null}
    </div>
  );
}

export function PermissionsPage({ context, permissions }: { context: PageContext; permissions: PermissionView }) {
  const { say, platform } = context;
  const { microphone, accessibility } = permissions.state;
  const windows = platform === 'win32';
  return (
    <div className="settingsPage" data-page="permissions">
      <h2 className="settingsPageTitle">{say('权限设置', 'Permissions')}</h2>
      <Card>
        <Row
          title={say('麦克风', 'Microphone')}
          description={
            windows
              ? say('检查当前麦克风能否正常录制语音。', 'Checks whether the current microphone can record audio.')
              : say('用于录制语音并发送给语音识别服务。', 'Records speech for the recognition service.')
          }
        >
          {windows ? <MicrophoneCheck entry={microphone} permissions={permissions} say={say} /> : <GrantControl entry={microphone} permissions={permissions} say={say} />}
        </Row>
        {accessibility.required ? (
          <Row
            title={say('辅助功能', 'Accessibility')}
            description={
              accessibility.status === 'denied'
                ? say(
                    '如果系统设置已开启仍不可用，请先删除旧“OrvaneVelmora”条目，再重新添加当前应用。',
                    'If access is enabled but unavailable, remove the old app entry and add the current app again.',
                  )
                : say('用于监听全局快捷键，并将结果写入当前输入框。', 'Listens for global hotkeys and inserts results into the active field.')
            }
          >
            <GrantControl entry={accessibility} permissions={permissions} say={say} />
          </Row>
        ) : null}
        <ErrorLine text={permissions.error} />
      </Card>
    </div>
  );
}
