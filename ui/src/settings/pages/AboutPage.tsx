// The about page: the version (whose clicks unlock test mode), the software update row and the
// legal pages.

import { useState } from 'react';
import appIcon from '../../assets/orvane-velmora-icon.png';
import { trackAction } from '../../reporting/telemetry.ts';
import { UpdateDialog } from '../../main/update/UpdateDialog.tsx';
import { useUpdateFlow } from '../../main/update/useUpdateFlow.ts';
import { Card, ErrorLine, messageOf, Row, Spinner, type PageContext, type Say } from './parts.tsx';

export const INTERFACE_VERSION = '1.1.0';
export const BUILD_NUMBER = '20261112104707';

const LEGAL_PAGES: ReadonlyArray<{ action: string; title: [string, string]; description: [string, string]; failure: [string, string] }> = [
  {
    action: 'privacy_policy_open',
    title: ['OrvaneVelmora隐私政策', 'Orvane Velmora Privacy Policy'],
    description: ['了解我们如何处理和保护你的信息', 'Learn how we handle and protect your information'],
    failure: ['无法打开隐私政策，请稍后重试。', 'Could not open the privacy policy. Try again later.'],
  },
  {
    action: 'terms_of_service_open',
    title: ['OrvaneVelmora服务条款', 'Orvane Velmora Terms of Service'],
    description: ['查看使用OrvaneVelmora的服务条款', 'Review the terms for using Orvane Velmora'],
    failure: ['无法打开服务条款，请稍后重试。', 'Could not open the terms of service. Try again later.'],
  },
];

export function AboutPage({ context, onVersionClick }: { context: PageContext; onVersionClick: () => void }) {
  const { api, say, settings, language } = context;
  const [error, setError] = useState('');
  const testMode = settings.testModeEnabled === true;
  const shown = testMode ? `v${INTERFACE_VERSION} · ${say('构建号', 'Build')} ${BUILD_NUMBER}` : `v${INTERFACE_VERSION}`;

  const openLegal = async (open: () => Promise<unknown>, action: string, failure: [string, string]) => {
    setError('');
    try {
      await open();
      void trackAction(action, { entry: 'settings_about' });
    } catch (failed) {
      setError(messageOf(failed) || say(...failure));
    }
  };

  return (
    <div className="settingsPage" data-page="about">
      <h2 className="settingsPageTitle">{say('关于', 'About')}</h2>
      <Card title={say('应用信息', 'App information')}>
        <div className="aboutProduct">
          <img src={appIcon} alt="" width={40} height={40} />
          <strong>{say('OrvaneVelmora', 'Orvane Velmora')}</strong>
        </div>
        <Row title={say('版本', 'Version')}>
          <button
            type="button"
            className={`aboutVersion${testMode ? ' testModeActive' : ''}`}
            aria-label={`${say('版本', 'Version')} ${shown}`}
            onClick={onVersionClick}
          >
            {shown}
          </button>
        </Row>
        <UpdateRow api={api} language={language} say={say} />
      </Card>
      <Card title={say('法律与隐私', 'Legal and privacy')}>
        {LEGAL_PAGES.map((item) => (
          <button
            key={item.action}
            type="button"
            className="aboutLink"
            onClick={() => void openLegal(() => (item.action === 'privacy_policy_open' ? api.openPrivacyPolicy() : api.openTermsOfService()), item.action, item.failure)}
          >
            <strong>{say(...item.title)}</strong>
            <span>{say(...item.description)}</span>
            <span className="aboutLinkArrow" aria-hidden="true">
              ↗
            </span>
          </button>
        ))}
        <ErrorLine text={error} />
      </Card>
    </div>
  );
}

// The About row's own update flow: checks only when asked, with its own dialog.
function UpdateRow({ api, language, say }: { api: PageContext['api']; language: string; say: Say }) {
  const { flow, check, install, close, openDialog } = useUpdateFlow(api, 'skipped', language);
  const version = flow.info?.version ?? '';
  const current = flow.info?.currentVersion ?? INTERFACE_VERSION;
  const status = (() => {
    switch (flow.phase) {
      case 'checking':
        return say('正在检查更新…', 'Checking for updates…');
      case 'current':
        return say(`已是最新版本 v${current}`, `Up to date · v${current}`);
      case 'unconfigured':
        return say('当前构建未启用在线更新', 'Online updates are not enabled in this build');
      case 'available':
        return say(`新版本 v${version} 可用`, `Version v${version} is available`);
      case 'downloading':
        return say('正在下载并安装…', 'Downloading and installing…');
      case 'installed':
        return say('更新已安装，等待重启', 'Installed, restart required');
      case 'error':
      case 'revoked':
        return flow.error;
      default:
        return say('启动时自动检查，也可立即检查', 'Checks on startup, or check now');
    }
  })();
  const view = flow.phase === 'available' || flow.phase === 'downloading' || flow.phase === 'installed';
  return (
    <>
      <Row title={say('软件更新', 'Software update')}>
        <span className={`updateRowStatus${flow.phase === 'error' ? ' error' : ''}`}>{status}</span>
        <button
          type="button"
          disabled={flow.phase === 'checking' || flow.phase === 'downloading'}
          onClick={() => (view ? openDialog() : void check(false, 'setting'))}
        >
          {flow.phase === 'checking' ? <Spinner /> : null}
          {view ? say('查看', 'View') : say('检查更新', 'Check')}
        </button>
      </Row>
      {flow.dialogOpen && (flow.info?.available === true || flow.phase === 'revoked') ? (
        <UpdateDialog
          flow={flow}
          language={language}
          onClose={close}
          onInstall={() => void install()}
          onCheckAgain={() => void check(false, 'setting')}
          onRestart={() => void api.restartApp().catch(() => undefined)}
        />
      ) : null}
    </>
  );
}
