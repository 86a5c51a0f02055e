// A modal confirmation: Escape and a press on the backdrop cancel unless it is busy; the cancel
// button takes focus first.
import { useEffect, type ReactNode } from 'react';

export function ConfirmDialog(props: {
  title: string;
  text: string;
  cancel: string;
  confirm: string;
  busy: boolean;
  danger?: boolean;
  alert?: ReactNode;
  // A close button's label; without one the dialog has none.
  close?: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const { busy, onCancel } = props;
  useEffect(() => {
    const handler = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && !busy) onCancel();
    };
    window.addEventListener('keydown', handler);
    return () => window.removeEventListener('keydown', handler);
  }, [busy, onCancel]);
  return (
    <div className="dialogBackdrop" onPointerDown={(event) => event.target === event.currentTarget && !busy && onCancel()}>
      <div className="modalDialog" role="dialog" aria-modal="true" aria-label={props.title}>
        {props.close !== undefined ? (
          <button type="button" className="dialogClose" aria-label={props.close} disabled={busy} onClick={onCancel}>
            ×
          </button>
        ) : null}
        <h2>{props.title}</h2>
        <p>{props.text}</p>
        {props.alert}
        <div className="dialogButtons">
          <button type="button" autoFocus disabled={busy} onClick={onCancel}>
            {props.cancel}
          </button>
          <button type="button" className={props.danger ? 'danger' : 'primary'} disabled={busy} onClick={props.onConfirm}>
            {props.confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
