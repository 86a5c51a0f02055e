import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { VelmoraFacade } from '../../facade/facade.ts';
import { useTestRoot } from '../../testing/render.tsx';
import type { NoticeApi } from '../frame/Notices.tsx';
import { RecordRow } from './RecordRow.tsx';
import type { HistoryItem } from './records.ts';
import { useHistoryOps } from './useHistoryOps.ts';

const view = useTestRoot();
afterEach(() => delete window.velmora);

const FAILED: HistoryItem = { id: 'h1', createdAt: new Date().toISOString(), mode: 'dictate', source: '', result: '', error: 'failed', failureCode: 'ASR_CAPACITY_EXCEEDED' };

function setup() {
  const pending: Array<{ resolve: () => void; reject: (error: unknown) => void }> = [];
  const api = {
    onHistoryChanged: () => () => undefined,
    retryFailedHistory: () => new Promise<void>((resolve, reject) => pending.push({ resolve, reject })),
  } as unknown as VelmoraFacade;
  const warnings: string[] = [];
  const notice: NoticeApi = { warning: (text) => void warnings.push(text), success: () => undefined, error: () => undefined, light: () => undefined };
  const scopeRef = { current: 'signed-in:account:u1' };
  const loginRef = { current: null };
  // The row is shown or not, as the virtual list mounts and unmounts it while scrolling.
  function Page({ rowShown }: { rowShown: boolean }) {
    const { ops } = useHistoryOps({ api, scopeKey: scopeRef.current, scopeRef, loginRef, page: 'history', language: 'en', notice, detail: null, openDetail: () => undefined, closeDetail: () => undefined, applySettings: () => undefined });
    return rowShown ? <RecordRow item={FAILED} terms={[]} language="en" ops={ops} menuOpen onMenu={() => undefined} /> : null;
  }
  const retryItem = () => [...view.container.querySelectorAll('[role="menuitem"]')].find((item) => /Retry/.test(item.textContent ?? '')) as HTMLButtonElement;
  return { Page, pending, warnings, retryItem };
}

describe('the retry of a history row', () => {
  it('stays running for its record while the row is gone and back, and runs once at a time', async () => {
    const t = setup();
    await view.render(<t.Page rowShown />);
    await act(async () => t.retryItem().click());
    expect([t.retryItem().textContent, t.retryItem().disabled]).toEqual(['Retrying', true]);
    expect(t.pending).toHaveLength(1);

    await view.render(<t.Page rowShown={false} />);
    await view.render(<t.Page rowShown />);
    expect([t.retryItem().textContent, t.retryItem().disabled]).toEqual(['Retrying', true]);
    // Even a click that reaches it does not start a second retry of the record.
    await act(async () => t.retryItem().dispatchEvent(new MouseEvent('click', { bubbles: true })));
    expect(t.pending).toHaveLength(1);

    await act(async () => t.pending[0]!.reject(new Error('HISTORY_RETRY_SYNC_TIMEOUT')));
    expect([t.retryItem().textContent, t.retryItem().disabled]).toEqual(['Retry', false]);
    expect(t.warnings).toEqual(['Something went wrong. Please try again later.']);
    await act(async () => t.retryItem().click());
    expect(t.pending).toHaveLength(2);
  });
});
