import { describe, expect, it, vi } from 'vitest';
import { useTestRoot } from '../testing/render.tsx';
import { RoleContent, preloadRolePage } from './roles.tsx';

vi.mock('../languages/LanguagePickerWindow.tsx', () => ({
  LanguagePickerWindow: () => <p data-page="language-picker">picker</p>,
}));
vi.mock('../island/IslandNoticeWindow.tsx', () => {
  throw new Error('the chunk did not load');
});

const view = useTestRoot();

describe('a role page loaded before the first render', () => {
  // A page that suspends first is revealed only after React's fallback throttle, a timer the
  // engine holds back for a second in a hidden window: the preloaded page must be in the very
  // first commit, with no timer and no later pass.
  it('renders in the first commit, without suspending', async () => {
    await preloadRolePage('language-picker');
    view.renderFirstCommit(<RoleContent role="language-picker" windowsPage={false} search="" />);
    expect(view.container.querySelector('[data-page="language-picker"]')?.textContent).toBe('picker');
  });

  it('settles when the page code fails, so the page still renders and its error shows', async () => {
    await expect(preloadRolePage('island-notice')).resolves.toBeUndefined();
  });
});
