// The history pages' confirmations, shown by the frame over the workspace: clearing all records
// or one mode's, and a finite retention that deletes what is older.
import { ConfirmDialog } from '../components/ConfirmDialog.tsx';
import { fill, say } from '../../text/say.ts';
import type { HistoryFilter } from './HistoryPage.tsx';
import type { useHistoryOps } from './useHistoryOps.ts';

function modeName(filter: HistoryFilter, language: string): string {
  const label = filter === 'dictate' ? say(language, '口述', 'Dictation') : say(language, '翻译', 'Translate');
  return language === 'en' ? label.toLowerCase() : label;
}

export function HistoryDialogs({ dialogs, language }: { dialogs: ReturnType<typeof useHistoryOps>['dialogs']; language: string }) {
  const { clear, retention } = dialogs;
  return (
    <>
      {clear !== null ? (
        <ConfirmDialog
          title={
            clear.filter === 'all'
              ? say(language, '确认清空历史记录？', 'Clear all history?')
              : fill(say(language, '确认清空全部{{value0}}历史记录？', 'Clear all {{value0}} history?'), modeName(clear.filter, language))
          }
          text={
            clear.filter === 'all'
              ? say(language, '仅清除本机保存的会话记录；账号累计使用数据不会清除。', 'Only session records stored on this device will be removed. Account usage totals are retained.')
              : fill(
                  say(language, '将删除当前账号全部「{{value0}}」记录及对应录音；其他类型保留，账号累计使用数据不会清除。', 'All {{value0}} records and their recordings for this account will be removed. Other types and account usage totals are retained.'),
                  modeName(clear.filter, language),
                )
          }
          cancel={say(language, '取消', 'Cancel')}
          confirm={say(language, '确认', 'Confirm')}
          busy={clear.busy}
          onCancel={clear.cancel}
          onConfirm={clear.confirm}
        />
      ) : null}
      {retention !== null ? (
        <ConfirmDialog
          title={say(language, '修改保存期限？', 'Change retention?')}
          text={say(language, '超期历史记录和对应录音将永久删除。', 'Expired records and their recordings will be permanently deleted.')}
          cancel={say(language, '取消', 'Cancel')}
          confirm={say(language, '确认', 'Confirm')}
          busy={retention.busy}
          onCancel={retention.cancel}
          onConfirm={retention.confirm}
        />
      ) : null}
    </>
  );
}
