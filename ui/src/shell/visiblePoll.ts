// A poll for what only a shown page needs: it runs while the document is visible, stops while
// it is hidden, and runs at once when the document shows again (what it would have fetched
// meanwhile nobody saw). A hidden window's page otherwise keeps waking its renderer, and
// velmora behind it, for what no one looks at.

export interface VisibilitySource {
  readonly visibilityState: DocumentVisibilityState;
  addEventListener(type: 'visibilitychange', listener: () => void): void;
  removeEventListener(type: 'visibilitychange', listener: () => void): void;
}

// `delayMs` is the wait before each next run, read as it is armed (a poll on the clock's
// minutes asks it anew each time). Starts the poll; the answer stops it for good.
export function pollWhileVisible(source: VisibilitySource, run: () => void, delayMs: number | (() => number)): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const arm = () => {
    timer = setTimeout(
      () => {
        run();
        arm();
      },
      typeof delayMs === 'number' ? delayMs : delayMs(),
    );
  };
  const stop = () => {
    clearTimeout(timer);
    timer = undefined;
  };
  const changed = () => {
    if (source.visibilityState !== 'visible') {
      stop();
      return;
    }
    run();
    stop();
    arm();
  };
  source.addEventListener('visibilitychange', changed);
  if (source.visibilityState === 'visible') arm();
  return () => {
    source.removeEventListener('visibilitychange', changed);
    stop();
  };
}
