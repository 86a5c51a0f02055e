// The account page: who is signed in, signing out behind a confirmation, and signing in through
// the login window.

import { useEffect, useState } from 'react';
import { ConfirmDialog } from '../../main/components/ConfirmDialog.tsx';
import type { LoginState } from '../../records/accountScope.ts';
import type { AccountView } from './views.ts';
import { PersonIcon, SignOutIcon } from '../../shell/Icons.tsx';
import { Card, ErrorLine, messageOf, Spinner, type PageContext } from './parts.tsx';

function Avatar({ login }: { login: LoginState }) {
  const address = login.loggedIn === true && typeof login.avatar === 'string' && login.avatar !== '' ? login.avatar : null;
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => setFailed(null), [address]);
  if (address === null || failed === address) {
    return (
      <span className="accountAvatar accountAvatarIcon" aria-hidden="true">
        <PersonIcon size={22} />
      </span>
    );
  }
  return <img className="accountAvatar" src={address} alt="" onError={() => setFailed(address)} />;
}

export function AccountPage({ context, account }: { context: PageContext; account: AccountView }) {
  const { api, say } = context;
  const { login } = account;
  const signedIn = login.loggedIn === true;
  const [confirming, setConfirming] = useState(false);
  const [dialogError, setDialogError] = useState('');
  const [actionError, setActionError] = useState('');

  if (account.loading && !signedIn && account.error === '') {
    return (
      <div className="settingsPage" data-page="account">
        <p className="settingsLoading">
          <Spinner />
          {say('正在加载账户信息…', 'Loading account…')}
        </p>
      </div>
    );
  }

  const nickname = typeof login.nickname === 'string' ? login.nickname.trim() : '';
  const identity = signedIn ? nickname || say('已登录账号', 'Signed in with Quendal') : say('未登录', 'Not signed in');

  const signOut = async () => {
    account.setBusy(true);
    setDialogError('');
    try {
      const next = (await api.logoutAccount({ errorMode: 'local' })) as LoginState | null;
      account.adopt(next ?? { loggedIn: false });
      setConfirming(false);
    } catch (error) {
      setDialogError(messageOf(error) || say('退出登录失败，请重试。', 'Couldn’t sign out. Try again.'));
    } finally {
      account.setBusy(false);
    }
  };

  const signIn = async () => {
    account.setBusy(true);
    setActionError('');
    try {
      await api.openLoginWindow({ source: 'settings-account', allowWhenLoggedIn: false });
    } catch (error) {
      setActionError(messageOf(error) || say('无法加载登录页面，请稍后重试。', 'Couldn’t load the sign-in page. Try again later.'));
    } finally {
      account.setBusy(false);
    }
  };

  const closeDialog = () => {
    if (account.busy) return;
    setConfirming(false);
    setDialogError('');
  };

  return (
    <div className="settingsPage" data-page="account">
      <h2 className="settingsPageTitle">{say('账户', 'Account')}</h2>
      <Card title={say('账户信息', 'Account information')}>
        <div className="accountHeader">
          <Avatar login={login} />
          <span className="accountIdentity">{identity}</span>
          {signedIn ? (
            <button type="button" className="accountSignOut" aria-label={say('退出登录', 'Sign out')} disabled={account.busy} onClick={() => setConfirming(true)}>
              <SignOutIcon />
            </button>
          ) : (
            <button type="button" className="primary" disabled={account.busy} onClick={() => void signIn()}>
              {account.busy ? say('正在打开', 'Opening') : say('登录', 'Sign in')}
            </button>
          )}
        </div>
        {account.error !== '' ? (
          <button type="button" className="accountRetry" onClick={account.reload}>
            <span aria-hidden="true">↻</span>
            {account.error}
            {say('，重试', '. Retry')}
          </button>
        ) : null}
        <ErrorLine text={actionError} />
      </Card>
      {confirming ? (
        <ConfirmDialog
          title={say('退出当前账户？', 'Sign out of this account?')}
          text={say('退出后本地设置与历史记录仍会保留。', 'Local settings and history will remain on this device.')}
          cancel={say('取消', 'Cancel')}
          confirm={account.busy ? say('正在退出', 'Signing out') : say('退出登录', 'Sign out')}
          close={say('关闭', 'Close')}
          busy={account.busy}
          danger
          alert={<ErrorLine text={dialogError} />}
          onCancel={closeDialog}
          onConfirm={() => void signOut()}
        />
      ) : null}
    </div>
  );
}
