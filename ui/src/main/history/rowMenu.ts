// Where a record row's menu opens: below its button while the list's viewport has room for it
// there, else above while that side has room, else towards the larger side (below on a tie).

export type MenuSide = 'down' | 'up';

// The gap kept between the menu and the viewport's edge.
const EDGE = 4;

export function rowMenuSide(button: { top: number; bottom: number }, viewport: { top: number; bottom: number }, menuHeight: number): MenuSide {
  const below = Math.max(0, viewport.bottom - button.bottom - EDGE);
  const above = Math.max(0, button.top - viewport.top - EDGE);
  if (below >= menuHeight) return 'down';
  if (above >= menuHeight) return 'up';
  return above > below ? 'up' : 'down';
}

// The list's viewport: the nearest ancestor that scrolls (the history timeline, or the workspace
// for the home page), else the window.
export function scrollViewport(element: Element): { top: number; bottom: number } {
  for (let node = element.parentElement; node !== null; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') {
      const box = node.getBoundingClientRect();
      return { top: box.top, bottom: box.bottom };
    }
  }
  return { top: 0, bottom: window.innerHeight };
}
