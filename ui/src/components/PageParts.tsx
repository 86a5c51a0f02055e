// Page parts shared by the main window's pages: the header (a window drag area), segmented
// tabs, toolbar icon buttons and shortcut keycaps.
import type { ReactNode } from 'react';
import { handleWindowDragPress } from '../shell/windowDrag.ts';
import { bindingKeycaps } from '../shortcuts/keyNames.ts';
import type { Platform } from '../platform/platform.ts';
import { SearchIcon } from '../shell/Icons.tsx';

export function PageHeader({ title, accessory, action, toolbar }: { title: string; accessory?: ReactNode; action?: ReactNode; toolbar?: ReactNode }) {
  return (
    <header className="pageHeader" onPointerDown={(event) => handleWindowDragPress(event, { maximizable: () => true })}>
      <div className="pageTitleRow">
        <h1 className="pageTitle">{title}</h1>
        {accessory}
        <span className="pageTitleSpacer" />
        {action}
      </div>
      {toolbar === undefined ? null : <div className="pageToolbar">{toolbar}</div>}
    </header>
  );
}

export function SegmentedTabs<T extends string>({
  label,
  options,
  value,
  onChange,
}: {
  label: string;
  options: Array<{ value: T; label: string }>;
  value: T;
  onChange: (value: T) => void;
}) {
  return (
    <div className="segmentedTabs" role="tablist" aria-label={label}>
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          role="tab"
          aria-selected={option.value === value}
          className={option.value === value ? 'active' : undefined}
          onClick={() => onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

const ICONS: Record<string, ReactNode> = { search: <SearchIcon />, batch: '☑', more: '⋯' };

export function ToolbarIconButton({ icon, label, active, onClick, disabled }: { icon: 'search' | 'batch' | 'more'; label: string; active?: boolean; onClick: () => void; disabled?: boolean }) {
  return (
    <button type="button" className={`toolbarIconButton${active ? ' active' : ''}`} aria-label={label} aria-pressed={active} disabled={disabled} onClick={onClick}>
      <span aria-hidden="true">{ICONS[icon]}</span>
    </button>
  );
}

export function ShortcutKeycaps({ bindings, platform, tone }: { bindings: readonly string[]; platform: Platform; tone?: 'blue' | 'green' }) {
  const groups = bindings.filter((binding) => binding.trim() !== '').map((binding) => bindingKeycaps(binding, platform));
  if (groups.length === 0) return null;
  const label = groups.map((group) => group.join(' + ')).join(', ');
  return (
    <span className={`shortcutKeycaps${tone ? ` ${tone}` : ''}`} role="img" aria-label={label}>
      {groups.map((group, index) => (
        <span key={index} className="keycapGroup" aria-hidden="true">
          {group.map((cap) => (
            <kbd key={cap} className={`keycap${cap === 'Space' || cap === '空格' ? ' wide' : ''}`}>
              {cap}
            </kbd>
          ))}
        </span>
      ))}
    </span>
  );
}
