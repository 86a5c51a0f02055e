// The update dialog and the sidebar's "Update" indicator.
import appIcon from '../../assets/orvane-velmora-icon.png';
import { say } from '../../text/say.ts';
import { progressPercent, remainingSnooze } from './updateRules.ts';
import type { UpdateFlowState } from './useUpdateFlow.ts';

export function updateDialogShown(flow: UpdateFlowState, now: number): boolean {
  if (!flow.dialogOpen) return false;
  if (!(flow.info?.available === true || flow.phase === 'revoked')) return false;
  return !(flow.openedAutomatically && remainingSnooze(flow.info?.version ?? '', now) > 0);
}

export function UpdateDialog({
  flow,
  language,
  onClose,
  onInstall,
  onCheckAgain,
  onRestart,
}: {
  flow: UpdateFlowState;
  language: string;
  onClose: () => void;
  onInstall: () => void;
  onCheckAgain: () => void;
  onRestart: () => void;
}) {
  const revoked = flow.phase === 'revoked';
  const installed = flow.phase === 'installed';
  const downloading = flow.phase === 'downloading';
  const percent = progressPercent(flow.received, flow.total);
  const info = flow.info ?? {};
  return (
    <div className="dialogBackdrop updateBackdrop" onPointerDown={(event) => event.target === event.currentTarget && onClose()}>
      <div className="modalDialog updateDialog" role="dialog" aria-modal="true" aria-labelledby="update-dialog-title">
        <img src={appIcon} alt="" width={40} height={40} />
        <p className="updateKicker">
          {revoked ? say(language, '更新已停止', 'Update stopped') : installed ? say(language, '更新已安装', 'Update installed') : say(language, '发现新版本', 'Update available')}
        </p>
        <h2 id="update-dialog-title">{revoked ? say(language, '请重新检查更新', 'Check for updates again') : `v${info.version ?? ''}`}</h2>
        <p className="updateCurrent">{`${say(language, '当前版本 v', 'Current version v')}${info.currentVersion ?? ''}`}</p>
        {!revoked && (info.notes ?? '') !== '' ? (
          <div className="updateNotes">
            <h3>{say(language, '本次更新', 'What’s new')}</h3>
            <p>{info.notes}</p>
          </div>
        ) : null}
        {downloading ? (
          <div className="updateProgress">
            <span>{say(language, '正在下载并验证更新', 'Downloading and verifying')}</span>
            <span className="updatePercent">{percent === null ? '…' : `${percent}%`}</span>
            <progress max={100} value={percent ?? undefined} />
          </div>
        ) : null}
        {flow.error !== '' ? (
          <p className="updateError" role="alert">
            {flow.error}
          </p>
        ) : null}
        <div className="dialogButtons">
          {installed ? null : (
            <button type="button" disabled={downloading} onClick={onClose}>
              {revoked ? say(language, '关闭', 'Close') : say(language, '稍后提醒', 'Later')}
            </button>
          )}
          {revoked ? (
            <button type="button" className="primary" onClick={onCheckAgain}>
              {say(language, '重新检查', 'Check again')}
            </button>
          ) : installed ? (
            <button type="button" className="primary" onClick={onRestart}>
              {say(language, '立即重启', 'Restart now')}
            </button>
          ) : (
            <button type="button" className="primary" disabled={downloading} onClick={onInstall}>
              {downloading ? say(language, '正在更新', 'Updating') : say(language, '下载并安装', 'Download and install')}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

export function UpdateIndicator({ version, language, onOpen }: { version: string; language: string; onOpen: () => void }) {
  return (
    <button type="button" className="updateIndicator" aria-label={say(language, `新版本 v${version} 可用`, `Version ${version} is available`)} onClick={onOpen}>
      {say(language, '更新', 'Update')}
    </button>
  );
}
