// The interface theme on the document element: class "light" or "dark" and the same value in
// three data attributes the style sheet and components read.

export type ThemeSetting = 'system' | 'light' | 'dark' | string;
export type EffectiveTheme = 'light' | 'dark';

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function resolveTheme(theme: ThemeSetting, systemDark: boolean, override?: EffectiveTheme): EffectiveTheme {
  if (override) return override;
  if (theme === 'light' || theme === 'dark') return theme;
  return systemDark ? 'dark' : 'light';
}

function apply(effective: EffectiveTheme, root: HTMLElement): void {
  root.classList.toggle('light', effective === 'light');
  root.classList.toggle('dark', effective === 'dark');
  root.dataset.theme = effective;
  root.dataset.settingsTheme = effective;
  root.dataset.appTheme = effective;
}

// Applies at once and on every change of the system preference until the returned function
// is called.
export function applyTheme(theme: ThemeSetting, override?: EffectiveTheme): () => void {
  const root = document.documentElement;
  const media = typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
  const update = () => apply(resolveTheme(theme, media?.matches ?? false, override), root);
  update();
  media?.addEventListener('change', update);
  return () => media?.removeEventListener('change', update);
}
