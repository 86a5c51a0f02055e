import { describe, expect, it } from 'vitest';
import { useTestRoot } from '../../testing/render.tsx';
import { PersonalCenterCard } from './PersonalCenterCard.tsx';

describe('the personal card', () => {
  const view = useTestRoot();

  it.each([
    [{ loggedIn: false }, 'zh', '本地用户'],
    [{ loggedIn: false }, 'en', 'Local user'],
    [null, 'en', 'Local user'],
    [{ loggedIn: true, nickname: 'Ada' }, 'en', 'Ada'],
    [{ loggedIn: true }, 'en', 'Signed in'],
  ])('names %j in %s as %s, with the person mark for want of an avatar', async (login, language, name) => {
    await view.render(<PersonalCenterCard login={login} count={0} quota={0} language={language} onOpenSettings={() => {}} />);
    expect(view.container.querySelector('.displayName')?.textContent).toBe(name);
    expect(view.container.querySelector('.identityButton')?.getAttribute('aria-label')).toContain(name);
    // A drawn mark, not a glyph of the text's font.
    const mark = view.container.querySelector('.avatar.personIcon');
    expect(mark?.querySelector('svg')).not.toBeNull();
    expect(mark?.textContent).toBe('');
  });
});
