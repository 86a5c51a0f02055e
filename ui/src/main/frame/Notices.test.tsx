import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { AppRequestError, toAppRequestError, runRequest } from '../../facade/requestError.ts';
import { setUiLanguage } from '../../i18n/uiText.ts';
import { useTestRoot } from '../../testing/render.tsx';
import { NoticeRegions, useNotices, type NoticeApi } from './Notices.tsx';

const view = useTestRoot();
afterEach(() => setUiLanguage('zh'));

function Frame({ onApi }: { onApi: (api: NoticeApi) => void }) {
  const notices = useNotices();
  onApi(notices.api);
  return <NoticeRegions notices={notices} language="en" />;
}

describe('the frame\'s error notice', () => {
  it('shows a failed request\'s display text, and the fallback in the interface language for anything else', async () => {
    let api: NoticeApi | null = null;
    await view.render(<Frame onApi={(given) => (api = given)} />);
    const shown = () => view.container.querySelector('.noticeRegion .appNotice');
    const fallback = { zh: '无法完成操作。', en: 'Could not do that.' };

    const expired = await runRequest(() => Promise.reject({ status: 401, message: 'raw service words' }), { errorMode: 'silent' }).catch((error: unknown) => error);
    expect(expired).toBeInstanceOf(AppRequestError);
    await act(async () => api!.error(expired, fallback));
    expect(shown()?.querySelector('.noticeText')?.textContent).toBe('登录状态已失效，请重新登录后再试。');
    expect(shown()?.getAttribute('role')).toBe('alert');

    setUiLanguage('en');
    for (const other of [new Error('raw words'), 'text', null, Object.assign(toAppRequestError('x'), { displayMessage: ' ' })]) {
      await act(async () => api!.error(other, fallback));
      expect(shown()?.querySelector('.noticeText')?.textContent).toBe('Could not do that.');
    }
  });
});
