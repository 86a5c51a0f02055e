// What the main window's history pages ask of the frame: the paged source of the current account
// scope and history revision, the record operations, the retention change and the clearing of a
// mode, each checked against the account scope it started in before its answer is shown.
import { useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { trackAction } from '../../reporting/telemetry.ts';
import { traceWarn } from '../../diagnostics/trace.ts';
import type { VelmoraFacade } from '../../facade/facade.ts';
import { normalizeSettings, type Settings } from '../../records/defaults.ts';
import type { LoginState } from '../../records/accountScope.ts';
import type { NoticeApi } from '../frame/Notices.tsx';
import type { MainPage, OpenDetail } from '../frame/usePageRouting.ts';
import { say } from '../../text/say.ts';
import type { HistoryFilter, HistoryPageOps } from './HistoryPage.tsx';
import type { HistoryPage as HistoryPageAnswer, HistoryQuery } from './pagedList.ts';
import { isOpenable, type HistoryItem } from './records.ts';
import type { HistorySource } from './source.ts';

export interface HistoryOpsInputs {
  api: VelmoraFacade;
  scopeKey: string;
  scopeRef: RefObject<string>;
  loginRef: RefObject<LoginState | null>;
  page: MainPage;
  language: string;
  notice: NoticeApi;
  detail: OpenDetail | null;
  openDetail: (detail: OpenDetail) => void;
  closeDetail: () => void;
  applySettings: (settings: Settings) => void;
}

export function useHistoryOps({ api, scopeKey, scopeRef, loginRef, page, language, notice, detail, openDetail, closeDetail, applySettings }: HistoryOpsInputs) {
  const [revision, setRevision] = useState(0);
  const [clearDialog, setClearDialog] = useState<{ filter: HistoryFilter; scope: string } | null>(null);
  const [clearing, setClearing] = useState(false);
  const [retentionDialog, setRetentionDialog] = useState<{ keep: boolean; days: number | null; scope: string } | null>(null);
  const [retentionBusy, setRetentionBusy] = useState(false);
  // The records whose retry runs: one at a time per record, however often its row was remounted.
  const retryingIds = useRef(new Set<string>());
  const [retryingShown, setRetryingShown] = useState<ReadonlySet<string>>(() => new Set());

  useEffect(() => api.onHistoryChanged(() => setRevision((value) => value + 1)), [api]);

  const source: HistorySource = useMemo(
    () => ({
      scopeKey,
      revision,
      loadPage: (query: HistoryQuery) => api.listHistoryPage(query, loginRef.current) as Promise<HistoryPageAnswer>,
      loadIds: (query) => api.listHistoryIds(query, loginRef.current) as Promise<string[]>,
      cache: new Map(),
    }),
    // The login ref is read when a page loads.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [api, scopeKey, revision],
  );

  // An open detail reads its record again for every newer revision, and closes once the record
  // is gone or can no longer be opened.
  const detailId = detail?.item.id ?? null;
  useEffect(() => {
    if (detail === null || detail.revision === revision || detail.scope !== scopeRef.current) return undefined;
    const held = detail;
    const scope = scopeRef.current;
    let current = true;
    api.getHistoryItem(held.item.id, loginRef.current).then(
      (item) => {
        if (!current || scope !== scopeRef.current) return;
        if (item && typeof item === 'object' && isOpenable(item as HistoryItem)) openDetail({ ...held, item: item as HistoryItem, revision });
        else closeDetail();
      },
      () => {
        if (!current || scope !== scopeRef.current) return;
        notice.warning(say(language, '无法读取历史记录', 'Could not read history'));
        closeDetail();
      },
    );
    return () => {
      current = false;
    };
    // The detail's own changes (its new read) need no read.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [revision, detailId]);

  const guard = <T,>(run: () => Promise<T>, onOk: (value: T) => void, onError: (error: unknown) => void) => {
    const scope = scopeRef.current;
    run().then(
      (value) => scope === scopeRef.current && onOk(value),
      (error) => scope === scopeRef.current && onError(error),
    );
  };
  const copyText = (text: string) =>
    guard(
      () => api.writeClipboard(text),
      (written) => (written === true ? notice.success(say(language, '已复制到剪贴板', 'Copied to clipboard')) : notice.warning(say(language, '复制失败，请重试。', 'Copy failed. Try again.'))),
      () => notice.warning(say(language, '复制失败，请重试。', 'Copy failed. Try again.')),
    );
  const ops: HistoryPageOps = {
    openDetail: (id) => {
      const scope = scopeRef.current;
      const atRevision = revision;
      const onPage = page;
      const returnFocus = document.activeElement;
      api.getHistoryItem(id, loginRef.current).then(
        (item) => {
          if (scope !== scopeRef.current) return;
          if (item && typeof item === 'object' && isOpenable(item as HistoryItem)) openDetail({ item: item as HistoryItem, page: onPage, scope, revision: atRevision, returnFocus });
        },
        () => scope === scopeRef.current && notice.warning(say(language, '无法读取历史记录', 'Could not read history')),
      );
    },
    copyResult: (id) =>
      guard(
        () => api.getHistoryItem(id, loginRef.current) as Promise<HistoryItem | null>,
        (item) => (item && (item.result ?? '') !== '' ? copyText(item.result ?? '') : notice.warning(say(language, '复制失败，请重试。', 'Copy failed. Try again.'))),
        () => notice.warning(say(language, '复制失败，请重试。', 'Copy failed. Try again.')),
      ),
    deleteOne: (id) =>
      guard(
        () => api.deleteHistory(id, loginRef.current),
        () => void trackAction('history_delete', { entry: page, result: 'success' }),
        () => {
          void trackAction('history_delete', { entry: page, result: 'failed' });
          notice.warning(say(language, '删除失败，请重试。', 'Delete failed. Try again.'));
        },
      ),
    deleteMany: async (ids) => {
      const scope = scopeRef.current;
      await api.deleteHistoryBatch(ids, loginRef.current);
      if (scope === scopeRef.current) void trackAction('history_delete', { entry: 'history', count: ids.length, result: 'success' });
    },
    exportMany: async (ids) => {
      const scope = scopeRef.current;
      try {
        const written = await api.exportHistoryDocument(ids, loginRef.current, language);
        return written === true && scope === scopeRef.current;
      } catch (error) {
        traceWarn('history', 'history-document-export-failed', { count: ids.length });
        if (scope === scopeRef.current) notice.light(say(language, '导出失败', 'Export failed'), 'warning');
        throw error;
      }
    },
    saveAudio: (id) =>
      guard(
        () => api.saveHistoryAudio(id),
        (saved) => saved === true && notice.success(say(language, '音频已保存', 'Audio saved')),
        () => {
          traceWarn('history', 'history-audio-save-failed');
          notice.warning(say(language, '音频保存失败，请重试', 'Failed to save audio. Please try again.'));
        },
      ),
    retry: async (id) => {
      if (retryingIds.current.has(id)) return;
      retryingIds.current.add(id);
      setRetryingShown(new Set(retryingIds.current));
      const scope = scopeRef.current;
      try {
        await api.retryFailedHistory(id);
      } catch (error) {
        traceWarn('history', 'history-retry-failed', { errorMessage: String(error) });
        if (scope === scopeRef.current) notice.warning(say(language, '暂时无法完成，请稍后再试', 'Something went wrong. Please try again later.'));
      } finally {
        retryingIds.current.delete(id);
        setRetryingShown(new Set(retryingIds.current));
      }
    },
    retrying: (id) => retryingShown.has(id),
    changeRetention: (keep, days) => {
      if (keep && typeof days === 'number') setRetentionDialog({ keep, days, scope: scopeRef.current });
      else applyRetention(keep, days, scopeRef.current);
    },
    askClear: (filter) => setClearDialog({ filter, scope: scopeRef.current }),
  };
  function applyRetention(keep: boolean, days: number | null, scope: string) {
    if (retentionBusy || scope !== scopeRef.current) return;
    setRetentionBusy(true);
    api.setHistoryRetention(keep, days, loginRef.current).then(
      (next) => {
        setRetentionBusy(false);
        setRetentionDialog(null);
        if (scope === scopeRef.current && next && typeof next === 'object') applySettings(normalizeSettings(next));
      },
      () => {
        setRetentionBusy(false);
        setRetentionDialog(null);
        traceWarn('history', 'history-retention-save-failed');
        if (scope === scopeRef.current) notice.warning(say(language, '保存期限设置失败，请重试', 'Could not save the retention period. Try again.'));
      },
    );
  }
  const confirmClear = async () => {
    if (clearDialog === null || clearing || clearDialog.scope !== scopeRef.current) return;
    const { filter, scope } = clearDialog;
    setClearing(true);
    try {
      const ids = (await api.listHistoryIds({ mode: filter, query: '' }, loginRef.current)) as string[];
      await api.deleteHistoryBatch(Array.isArray(ids) ? ids : [], loginRef.current);
      if (scope === scopeRef.current) {
        setClearDialog(null);
        void trackAction('history_clear', { entry: 'history', filter, result: 'success' });
      }
    } catch {
      if (scope === scopeRef.current) notice.warning(say(language, '清空失败，请重试。', 'Could not clear history. Try again.'));
    } finally {
      setClearing(false);
    }
  };

  return {
    revision,
    source,
    ops,
    copyText,
    retentionBusy,
    // The page dialogs, shown only in the account scope that opened them.
    dialogs: {
      clear: clearDialog !== null && clearDialog.scope === scopeKey ? { filter: clearDialog.filter, busy: clearing, cancel: () => setClearDialog(null), confirm: () => void confirmClear() } : null,
      retention:
        retentionDialog !== null && retentionDialog.scope === scopeKey
          ? {
              busy: retentionBusy,
              cancel: () => setRetentionDialog(null),
              confirm: () => applyRetention(retentionDialog.keep, retentionDialog.days, retentionDialog.scope),
            }
          : null,
    },
    closeDialogs: () => {
      setClearDialog(null);
      setRetentionDialog(null);
    },
  };
}
