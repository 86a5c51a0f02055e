// Building blocks the settings pages share: cards, rows, switches, selects and the error line.
import type { ReactNode } from 'react';
import type { VelmoraFacade } from '../../facade/facade.ts';
import type { PermissionState } from '../../facade/permissions.ts';
import type { Platform } from '../../platform/platform.ts';
import type { Settings } from '../../records/defaults.ts';

export type Say = (zh: string, en: string) => string;

export interface PageContext {
  api: VelmoraFacade;
  language: 'zh' | 'en';
  say: Say;
  platform: Platform;
  settings: Settings;
  // Saves through the window's queue; the promise rejects with the host's failure.
  save(next: Settings): Promise<Settings>;
}

// Controls that do not handle a failed save let it go: the window shows it and re-reads.
export function change(context: PageContext, patch: Partial<Settings>): void {
  context.save({ ...context.settings, ...patch } as Settings).catch(() => undefined);
}

export function messageOf(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error !== null && typeof error === 'object') {
    const { message } = error as { message?: unknown };
    if (typeof message === 'string') return message;
  }
  return '';
}

export function Card({ title, children, className }: { title?: string; children: ReactNode; className?: string }) {
  return (
    <section className={`settingsCard ${className ?? ''}`} aria-label={title}>
      {title !== undefined ? <h3 className="settingsCardTitle">{title}</h3> : null}
      {children}
    </section>
  );
}

// The control goes under the title when the two do not fit side by side (the style sheet): a
// squeezed title broke over two lines, and a control with a fixed least width pushed the page
// sideways in a narrow window.
export function Row({ title, description, children }: { title: string; description?: string; children?: ReactNode }) {
  return (
    <div className="settingsRow">
      <div className="settingsRowText">
        <span className="settingsRowTitle">{title}</span>
        {description !== undefined ? <span className="settingsRowDescription">{description}</span> : null}
      </div>
      <div className="settingsRowControl">{children}</div>
    </div>
  );
}

export function Switch({ label, checked, disabled, onChange }: { label: string; checked: boolean; disabled?: boolean; onChange: (next: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      className={`settingsSwitch${checked ? ' on' : ''}`}
      aria-label={label}
      aria-checked={checked}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span className="settingsSwitchKnob" />
    </button>
  );
}

export function ErrorLine({ text, children }: { text: string; children?: ReactNode }) {
  if (text === '') return null;
  return (
    <p className="settingsError" role="alert">
      <span className="settingsAlertIcon" aria-hidden="true">
        !
      </span>
      {text}
      {children}
    </p>
  );
}

export function Spinner() {
  return <span className="settingsSpinner" aria-hidden="true" />;
}

export const INITIAL_PERMISSION_STATE: PermissionState = {
  microphone: { kind: 'microphone', status: 'not-determined', required: true },
  accessibility: { kind: 'accessibility', status: 'not-determined', required: true },
};
