// The main window's account: the login state and whether it is known, whether the host verified
// the session, and the account scope key every asynchronous page action checks. The login is
// read once at start and the session restored once; the host's account events keep it current.
import { useEffect, useRef, useState } from 'react';
import { isShellPresent } from '../../bridge.ts';
import { traceWarn } from '../../diagnostics/trace.ts';
import type { VelmoraFacade } from '../../facade/facade.ts';
import { accountScopeKey, isSignedIn, type LoginState } from '../../records/accountScope.ts';

// The preview pages stand in a signed-in account of their own.
const previewModes = (search: string) => {
  const params = new URLSearchParams(search);
  return ['historyPreview', 'usagePreview', 'vocabularyPreview'].some((flag) => params.get(flag) === '1');
};

// onScopeChanged: told, before the new state is adopted, when a login event moves the window to
// another account scope (the frame drops what belonged to the old one).
export function useAccount(api: VelmoraFacade, search: string, onScopeChanged: () => void) {
  const [loginKnown, setLoginKnown] = useState(false);
  const [login, setLogin] = useState<LoginState | null>(null);
  const [sessionVerified, setSessionVerified] = useState(false);
  const scopeKey = accountScopeKey(login);
  const scopeRef = useRef(scopeKey);
  scopeRef.current = scopeKey;
  const loginRef = useRef<LoginState | null>(login);
  loginRef.current = login;
  const scopeChanged = useRef(onScopeChanged);
  scopeChanged.current = onScopeChanged;

  useEffect(() => {
    let alive = true;
    const shell = isShellPresent();
    if (previewModes(search)) {
      setLogin({ loggedIn: true, account: 'preview', nickname: 'Preview' });
      setSessionVerified(true);
      setLoginKnown(true);
    } else {
      void (async () => {
        try {
          const state = (await api.getLoginState()) as LoginState;
          if (!alive) return;
          setLogin(state);
          if (isSignedIn(state)) setLoginKnown(true);
          if (!shell) {
            setSessionVerified(isSignedIn(state));
            setLoginKnown(true);
            return;
          }
          const restored = (await api.restoreAccountSession({ errorMode: 'silent' })) as { login?: LoginState; loginState?: LoginState; sessionStatus?: string } | null;
          if (!alive) return;
          const adopted = restored?.loginState ?? restored?.login;
          if (adopted && typeof adopted === 'object') setLogin(adopted);
          setSessionVerified(restored?.sessionStatus === 'verified');
        } catch (error) {
          traceWarn('account', '[account] failed to refresh user information', { errorMessage: String(error) });
        }
        if (alive) setLoginKnown(true);
      })();
    }
    return () => {
      alive = false;
    };
    // The start-up read runs once per facade; the query string does not change under a page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api]);

  useEffect(() => {
    const stops = [
      api.onLoginStateChanged((next) => {
        const state = (next ?? { loggedIn: false }) as LoginState;
        if (accountScopeKey(state) !== scopeRef.current) scopeChanged.current();
        setLogin(state);
        if (!isSignedIn(state)) setSessionVerified(false);
        setLoginKnown(true);
      }),
      api.onAccountSessionStatusChanged((status) => {
        setSessionVerified(status === 'verified');
        if (status === 'signedOut') setLoginKnown(true);
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [api]);

  return { login, loginKnown, sessionVerified, signedIn: isSignedIn(login), scopeKey, scopeRef, loginRef };
}
