// Renders components into happy-dom for component tests: one root per test, unmounted and
// removed afterwards, every update wrapped in act.
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach } from 'vitest';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export function useTestRoot() {
  const view = { container: null as unknown as HTMLDivElement, root: null as unknown as Root };
  beforeEach(() => {
    view.container = document.createElement('div');
    document.body.append(view.container);
    view.root = createRoot(view.container);
  });
  afterEach(async () => {
    await act(async () => view.root.unmount());
    view.container.remove();
  });
  return {
    get container() {
      return view.container;
    },
    render: (node: ReactNode) => act(async () => view.root.render(node)),
    // One synchronous pass: what the first commit shows, before any promise or timer settles.
    renderFirstCommit: (node: ReactNode) => act(() => view.root.render(node)),
  };
}
