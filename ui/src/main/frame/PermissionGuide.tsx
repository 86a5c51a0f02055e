// The home page's permission guide: the microphone opens the system settings, accessibility runs
// the frame's permission request.
import type { PermissionKind, PermissionState } from '../../facade/permissions.ts';
import { say } from '../../text/say.ts';
import type { PermissionIssue } from './usePermissions.ts';

// A "permissions:required" for the microphone shows the guide even while the microphone is
// granted but not required. Whether it is required is the state's: that issue carries no such field.
export function guideShown(state: PermissionState | null, issue: PermissionIssue | null): issue is PermissionIssue {
  return state !== null && issue !== null && (issue.status !== 'granted' || (issue.kind === 'microphone' && state.microphone?.required === false));
}

export function PermissionGuide({
  issue,
  language,
  busy,
  onMicrophone,
  onAccessibility,
}: {
  issue: { kind: PermissionKind; status: string };
  language: string;
  busy: PermissionKind | null;
  onMicrophone: () => void;
  onAccessibility: () => void;
}) {
  if (issue.kind === 'microphone') {
    return (
      <div className="permissionGuide" data-permission="microphone">
        <span className="chip">{say(language, '需设置', 'Settings required')}</span>
        <span>{say(language, '请在 Windows 设置中开启麦克风权限', 'Enable microphone access in Windows Settings')}</span>
        <button type="button" className="permissionGuideAction" aria-label={say(language, '打开 Windows 麦克风设置', 'Open Windows microphone settings')} disabled={busy !== null} onClick={onMicrophone}>
          {busy === 'microphone' ? say(language, '正在打开…', 'Opening…') : say(language, '打开 Windows 设置', 'Open Windows Settings')}
        </button>
      </div>
    );
  }
  const name = say(language, '辅助功能', 'Accessibility');
  return (
    <div className="permissionGuide" data-permission="accessibility">
      <span className="chip">{say(language, '未授权', 'Not authorized')}</span>
      <span>
        {issue.status === 'denied'
          ? say(language, '辅助功能授权需要更新', 'Accessibility permission needs updating')
          : say(language, `需要${name}权限才能使用`, `${name} permission is required`)}
      </span>
      <button type="button" className="permissionGuideAction" aria-label={say(language, `开启${name}权限`, `Enable ${name} permission`)} disabled={busy !== null} onClick={onAccessibility}>
        {busy === 'accessibility' ? say(language, '检查中…', 'Checking…') : say(language, '去授权', 'Authorize')}
      </button>
    </div>
  );
}
