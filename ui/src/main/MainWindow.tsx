// The main window: a loading screen until the settings, the history and the login are known,
// then the login gate, the onboarding or the shell (sidebar and pages). The frame composes what
// the pages share (settings, notices, the account and its scope key, the page, the history
// operations, the usage figures, the permissions) from the hooks beside it, and renders them.
import '../styles/main.css';
import { useCallback } from 'react';
import { isShellPresent } from '../bridge.ts';
import { traceWarn } from '../diagnostics/trace.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import { currentPlatform } from '../platform/platform.ts';
import { useRecording } from '../recorder/useRecording.ts';
import type { Settings } from '../records/defaults.ts';
import { useMainWindowPolish } from './mainWindowPolish.ts';
import { Onboarding } from '../onboarding/Onboarding.tsx';
import { useOnboardingHost } from '../onboarding/host.tsx';
import { microphoneTestSlot } from '../onboarding/micTestSlot.tsx';
import { useTargetLanguageOptions } from '../languages/LanguagePicker.tsx';
import appIcon from '../assets/orvane-velmora-icon.png';
import wordmark from '../assets/orvane-velmora-wordmark.png';
import { PRODUCT_NAME } from '../shell/product.ts';
import { displayName } from '../records/accountScope.ts';
import { HomepageActivityBanner, LaunchPopupView } from './frame/LaunchPopup.tsx';
import { LoginGate } from './frame/LoginGate.tsx';
import { NoticeRegions, NoticeToast, useNotices } from './frame/Notices.tsx';
import { PermissionGuide, guideShown } from './frame/PermissionGuide.tsx';
import { PersonalCenterCard } from './frame/PersonalCenterCard.tsx';
import { useAccount } from './frame/useAccount.ts';
import { useFrameNotices } from './frame/useFrameNotices.ts';
import { useFrameSettings } from './frame/useFrameSettings.ts';
import { useFrameUsageEvents } from './frame/useFrameUsageEvents.ts';
import { useHotkeyFeedback } from './frame/useHotkeyFeedback.ts';
import { usePageRouting, type MainPage } from './frame/usePageRouting.ts';
import { usePermissions } from './frame/usePermissions.ts';
import { useStartupReads } from './frame/useStartupReads.ts';
import { HistoryDetail } from './history/HistoryDetail.tsx';
import { HistoryDialogs } from './history/HistoryDialogs.tsx';
import { HistoryPage } from './history/HistoryPage.tsx';
import { HomePage } from './history/HomePage.tsx';
import { useHistoryOps } from './history/useHistoryOps.ts';
import { useServiceFigures } from './usage/useServiceFigures.ts';
import { say } from '../text/say.ts';
import { VocabularyPage } from './vocabulary/VocabularyPage.tsx';
import { ConfirmDialog } from './components/ConfirmDialog.tsx';
import { UsagePage } from './usage/UsagePage.tsx';
import { UpdateDialog, UpdateIndicator, updateDialogShown } from './update/UpdateDialog.tsx';
import { useUpdateFlow, type Eligibility } from './update/useUpdateFlow.ts';

export type { MainPage } from './frame/usePageRouting.ts';

export function MainWindow({ api, search, onSettings }: { api: VelmoraFacade; search: string; onSettings: (settings: Settings) => void }) {
  const notices = useFrameNotices(api);
  const notice = notices.api;
  // The onboarding's own toast: the frame's notices do not show over the onboarding.
  const onboardingToast = useNotices();
  const { settings, language, applySettings, writeSettings, updateSettings, settingsChain } = useFrameSettings(api, onSettings);
  const { mainReady, historyCount, legacyRef } = useStartupReads(api, applySettings, writeSettings);
  const permissions = usePermissions(api, notice, language);
  const { permissionState, permissionIssue, requestingPermission, runPermissionRequest, openMicrophoneSettings } = permissions;
  // A login event into another account scope drops the detail and the dialogs of the old one.
  const account = useAccount(api, search, () => {
    routing.closeDetail();
    history.closeDialogs();
  });
  const { login, loginKnown, sessionVerified, signedIn, scopeKey } = account;
  const routing = usePageRouting(api, search);
  const { page, setPage, switchPage, workspace } = routing;
  const platform = currentPlatform();
  const onboarding = useOnboardingHost({
    api,
    search,
    shell: isShellPresent(),
    settled: mainReady && loginKnown && historyCount !== null,
    signedIn,
    historyCount: historyCount ?? 0,
    legacyInstallation: () => legacyRef.current,
    onFinished: () => setPage('home'),
  });
  // The update check and the launch pop-up wait for the onboarding's decision and stay away while it shows.
  const eligibility: Eligibility =
    !mainReady || !loginKnown || !onboarding.decided ? 'pending' : !signedIn || page !== 'home' || onboarding.shown ? 'skipped' : 'scheduled';
  const updates = useUpdateFlow(api, eligibility, language);

  const notify = useCallback((next: { text: string }) => notice.warning(next.text), [notice]);
  const { machine, state: recording } = useRecording(api, 'main', notify, onboarding.hooks, settingsChain);
  const onboardingLanguages = useTargetLanguageOptions(api, settings.targetLanguage, settings, onboarding.shown);
  useMainWindowPolish(api, login, settings, sessionVerified);

  const history = useHistoryOps({
    api,
    scopeKey,
    scopeRef: account.scopeRef,
    loginRef: account.loginRef,
    page,
    language,
    notice,
    detail: routing.detail,
    openDetail: routing.openDetail,
    closeDetail: routing.closeDetail,
    applySettings,
  });
  const { revision, source, ops, copyText, retentionBusy } = history;
  const pressedMode = useHotkeyFeedback(api, page);
  useFrameUsageEvents({
    mainReady,
    loginKnown,
    signedIn,
    scopeKey,
    historyCount,
    legacyInstallation: () => legacyRef.current,
    page,
    permissionState,
    onboardingDecided: onboarding.decided,
    onboardingShown: onboarding.shown,
  });
  const { weekly, statistics, weekCount } = useServiceFigures({
    api,
    signedIn,
    sessionVerified,
    scopeKey,
    scopeRef: account.scopeRef,
    loginRef: account.loginRef,
    revision,
    page,
  });

  const openSettings = () =>
    void api.openSettingsWindow('general').catch(() => {
      traceWarn('settings', '[settings] failed to open settings window');
      notice.warning(say(language, '无法打开设置窗口，请重试。', 'Could not open Settings. Try again.'));
    });

  if (!mainReady || !loginKnown) {
    return (
      <div className="mainLoading" role="status" aria-label="正在恢复账号状态">
        <img src={appIcon} alt="" width={48} height={48} />
        <img src={wordmark} alt="" height={22} />
      </div>
    );
  }
  if (!signedIn) {
    return (
      <>
        <LoginGate api={api} />
        <NoticeRegions notices={notices} language={language} />
      </>
    );
  }

  // The restart a permission change asks for shows over the shell and over the onboarding alike.
  const restartDialog = permissions.restartOpen ? (
    <ConfirmDialog
      title={say(language, '完成辅助功能授权后请重启', 'Restart after enabling Accessibility')}
      text={say(
        language,
        '请先在系统设置中开启辅助功能权限，然后重启OrvaneVelmora，使快捷键和自动写入功能稳定生效。',
        'Enable Accessibility in System Settings, then restart OrvaneVelmora so global shortcuts and automatic text insertion take effect.',
      )}
      cancel={say(language, '稍后', 'Later')}
      confirm={say(language, '立即重启', 'Restart now')}
      busy={false}
      onCancel={permissions.closeRestart}
      onConfirm={() => void api.restartApp().catch(() => undefined)}
    />
  ) : null;

  if (onboarding.shown) {
    return (
      <>
        <Onboarding
          api={api}
          settings={settings}
          platform={platform}
          shell={isShellPresent()}
          recorderStatus={recording.status}
          permissionState={permissionState}
          requestingPermission={requestingPermission}
          targetLanguages={onboardingLanguages}
          onTargetLanguage={(code) => {
            updateSettings({ targetLanguage: code }).catch(() => {
              traceWarn('onboarding', '[onboarding] failed to update target language');
              onboardingToast.api.warning(say(language, '目标语言保存失败，请重试。', 'Could not save the target language. Try again.'));
            });
          }}
          onRequestPermission={(kind) => void runPermissionRequest(kind, 'onboarding').catch(() => undefined)}
          microphone={{
            listDevices: () => api.listAudioInputDevices(),
            saveDevice: (id) => updateSettings({ microphoneDeviceId: id }),
            openSystemMicrophoneSettings: () => void openMicrophoneSettings(),
            testPanel: microphoneTestSlot(api),
          }}
          {...onboarding.viewProps}
        />
        <NoticeToast timed={onboardingToast.main} language={language} className="onboardingToast" />
        {restartDialog}
      </>
    );
  }

  const guide = guideShown(permissionState, permissionIssue) ? (
    <PermissionGuide
      issue={permissionIssue}
      language={language}
      busy={requestingPermission}
      onMicrophone={() => void openMicrophoneSettings()}
      onAccessibility={() => void runPermissionRequest('accessibility', 'app').catch(() => undefined)}
    />
  ) : null;

  const detailShown = routing.detailShown(scopeKey);
  const nav: Array<[MainPage, string]> = [
    ['home', say(language, '首页', 'Home')],
    ['history', say(language, '历史', 'History')],
    ['account', say(language, '使用情况', 'Usage')],
    ['vocabulary', say(language, '词典', 'Dictionary')],
  ];

  return (
    <div className="mainShell" data-page={page} data-recording-mode={recording.mode} data-recording-status={recording.status}>
      <aside className="sidebar">
        <div className="sidebarBrand">
          <img className="brandMark" src={appIcon} alt="" width={30} height={30} />
          <img className="wordmark" src={wordmark} alt={PRODUCT_NAME} height={20} />
        </div>
        <nav aria-label={say(language, '主导航', 'Primary navigation')}>
          {nav.map(([value, label]) => (
            <button key={value} type="button" className={page === value ? 'active' : undefined} aria-current={page === value ? 'page' : undefined} onClick={() => switchPage(value)}>
              {label}
            </button>
          ))}
        </nav>
        <span className="sidebarSpacer" />
        {isShellPresent() ? <HomepageActivityBanner api={api} language={language} /> : null}
        <PersonalCenterCard
          login={login}
          count={weekCount}
          quota={weekly?.weeklyQuota}
          language={language}
          onOpenSettings={openSettings}
          updateIndicator={
            updates.flow.info?.available === true ? <UpdateIndicator version={updates.flow.info.version ?? ''} language={language} onOpen={updates.openDialog} /> : null
          }
        />
      </aside>
      <div className="workspace" ref={workspace}>
        <div className="workspacePages" key={scopeKey}>
        {page === 'home' ? (
          <HomePage
            source={source}
            language={language}
            platform={platform}
            ops={ops}
            dictateShortcuts={settings.polishHotkeys}
            translateShortcuts={settings.translateHotkeys}
            recording={{ mode: recording.mode, status: recording.status }}
            pressedMode={pressedMode}
            onRecord={(mode) => void machine.recordButton(mode)}
            onShowHistory={() => switchPage('history')}
            onReplayOnboarding={() => onboarding.replay(0)}
            now={() => new Date()}
            guide={guide}
          />
        ) : null}
        {page === 'history' ? (
          <HistoryPage source={source} language={language} ops={ops} settings={settings} retentionBusy={retentionBusy} now={() => new Date()} />
        ) : null}
        {page === 'account' ? (
          <UsagePage
            api={api}
            language={language}
            expectedLogin={login}
            revision={revision}
            weeklyFigure={weekCount}
            statistics={statistics}
            identity={{ avatarUrl: typeof login?.avatar === 'string' && login.avatar !== '' ? login.avatar : null, displayName: displayName(login, language) }}
            notice={notice}
          />
        ) : null}
        {page === 'vocabulary' ? <VocabularyPage api={api} language={language} notice={notice} signedIn={signedIn} sessionVerified={sessionVerified} /> : null}
        </div>
        {detailShown !== null ? (
          <HistoryDetail item={detailShown.item} returnFocus={detailShown.returnFocus} language={language} onClose={routing.closeDetail} onCopy={copyText} />
        ) : null}
        <HistoryDialogs dialogs={history.dialogs} language={language} />
      </div>
      {restartDialog}
      {isShellPresent() ? (
        <LaunchPopupView
          key={scopeKey}
          api={api}
          language={language}
          blocked={
            eligibility === 'pending' ||
            (eligibility === 'scheduled' && !updates.flow.initialCheckComplete) ||
            updates.flow.phase === 'checking' ||
            (updates.flow.dialogOpen && updates.flow.info?.available === true)
          }
        />
      ) : null}
      {eligibility === 'scheduled' && updateDialogShown(updates.flow, Date.now()) ? (
        <UpdateDialog
          flow={updates.flow}
          language={language}
          onClose={updates.close}
          onInstall={() => void updates.install()}
          onCheckAgain={() => void updates.check(false, 'setting')}
          onRestart={() => void api.restartApp().catch(() => undefined)}
        />
      ) : null}
      <NoticeRegions notices={notices} language={language} />
    </div>
  );
}

