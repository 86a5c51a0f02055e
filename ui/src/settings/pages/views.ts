// What the settings window hands its pages besides the shared context: the account, the
// permissions and the microphones, each with the reads and actions the window numbers.

import type { PermissionKind, PermissionState } from '../../facade/permissions.ts';
import type { LoginState } from '../../records/accountScope.ts';
import type { AudioInputDevice } from '../rules.ts';

export interface AccountView {
  login: LoginState;
  error: string;
  busy: boolean;
  loading: boolean;
  reload(): void;
  setBusy(busy: boolean): void;
  adopt(login: LoginState): void;
}

export interface PermissionView {
  state: PermissionState;
  error: string;
  requesting: PermissionKind | null;
  request(kind: PermissionKind): Promise<void>;
  openSettings(kind: PermissionKind): Promise<void>;
}

export interface DeviceView {
  devices: AudioInputDevice[];
  loading: boolean;
  error: string;
  reload(): void;
}
