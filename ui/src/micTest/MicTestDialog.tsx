// The general page's "Test" button and the dialog holding the microphone test. The test lives
// only while the dialog is open, so closing it discards the run.

import { useEffect, useRef, useState } from 'react';
import { MicTestPanel, type MicTestApi } from './MicTestPanel.tsx';

export function MicTestButton({ api, language, disabled }: { api: MicTestApi; language: string; disabled?: boolean }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement | null>(null);
  const say = (zh: string, en: string) => (language === 'en' ? en : zh);
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  useEffect(() => {
    if (!open) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);
  return (
    <>
      <button ref={button} type="button" className="micTestButton" aria-label={say('麦克风试音', 'Test microphone')} disabled={disabled} onClick={() => setOpen(true)}>
        {say('试音', 'Test')}
      </button>
      {open ? (
        <div className="dialogBackdrop micTestBackdrop">
          <div className="modalDialog micTestDialog" role="dialog" aria-modal="true" aria-label={say('麦克风试音', 'Microphone test')}>
            <button type="button" className="dialogClose" aria-label={say('关闭麦克风试音', 'Close microphone test')} onClick={close}>
              ×
            </button>
            <h3>{say('麦克风试音', 'Microphone test')}</h3>
            <MicTestPanel api={api} language={language} />
          </div>
        </div>
      ) : null}
    </>
  );
}
