// The account scope key: which account and session a page is showing. Every asynchronous page
// action notes it at its start and drops its answer when it changed meanwhile.

export interface LoginState {
  loggedIn?: boolean;
  loggedInAt?: string | number | null;
  userId?: string | null;
  account?: string | null;
  nickname?: string | null;
  avatar?: string | null;
  [field: string]: unknown;
}

const trimmed = (value: unknown) => (typeof value === 'string' ? value.trim() : typeof value === 'number' ? String(value) : '');

export function isSignedIn(login: LoginState | null | undefined): boolean {
  return login?.loggedIn === true;
}

// Takes whatever the host answered: the recorder keeps the login as it came.
export function accountScopeKey(login: unknown): string {
  const state = typeof login === 'object' && login !== null ? (login as LoginState) : null;
  if (!isSignedIn(state)) return 'signed-out';
  const session = trimmed(state?.loggedInAt);
  if (session !== '') return `signed-in:session:${session}`;
  const account = trimmed(state?.userId) || trimmed(state?.account) || 'unknown';
  return `signed-in:account:${account}`;
}

export function displayName(login: LoginState | null | undefined, language: string): string {
  if (!isSignedIn(login)) return language === 'en' ? 'Signed out' : '未登录';
  return trimmed(login?.nickname) || trimmed(login?.account) || trimmed(login?.userId) || (language === 'en' ? 'Signed in' : '已登录账号');
}
