// Transparent overlay windows let clicks through to the windows below everywhere except on
// their own controls. The shell reports positions in physical pixels, the page lays out in
// CSS pixels; the cursor is compared with the marked elements' rectangles in one space.

export interface Point {
  x: number;
  y: number;
}

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface PointerWindow {
  cursorPosition(): Promise<Point>;
  outerPosition(): Promise<Point>;
  scaleFactor(): Promise<number>;
}

// Whether a cursor at the given page position lies outside every hit rectangle grown by the
// margin, i.e. whether the window should let the pointer through.
export function passesThrough(cursor: Point, hitRects: readonly Rect[], margin: number): boolean {
  return !hitRects.some(
    (rect) => cursor.x >= rect.left - margin && cursor.x <= rect.right + margin && cursor.y >= rect.top - margin && cursor.y <= rect.bottom + margin,
  );
}

// The cursor in the page's coordinates.
export async function cursorInPage(window: PointerWindow): Promise<Point> {
  const [cursor, origin, scale] = await Promise.all([window.cursorPosition(), window.outerPosition(), window.scaleFactor()]);
  const factor = Number.isFinite(scale) && scale > 0 ? scale : 1;
  return { x: (cursor.x - origin.x) / factor, y: (cursor.y - origin.y) / factor };
}

export function rectsOf(selector: string, root: ParentNode = document): Rect[] {
  return [...root.querySelectorAll(selector)].map((element) => {
    const box = element.getBoundingClientRect();
    return { left: box.left, top: box.top, right: box.right, bottom: box.bottom };
  });
}

export interface PassthroughPolling {
  window: PointerWindow;
  hitRects(): Rect[];
  margin: number;
  // Called only when the answer changes (and once at the start).
  apply(passThrough: boolean): Promise<unknown>;
  onError(error: unknown): void;
  intervalMs?: number;
}

// Polls at once and then on every interval; a round still running skips the next one. The
// returned stop function ends the polling; the caller releases the window.
export function pollPassthrough(options: PassthroughPolling): () => void {
  let stopped = false;
  let running = false;
  let last: boolean | null = null;
  const round = async () => {
    if (running || stopped) return;
    running = true;
    try {
      const cursor = await cursorInPage(options.window);
      const next = passesThrough(cursor, options.hitRects(), options.margin);
      if (!stopped && next !== last) {
        last = next;
        await options.apply(next);
      }
    } catch (error) {
      options.onError(error);
    } finally {
      running = false;
    }
  };
  void round();
  const timer = setInterval(() => void round(), options.intervalMs ?? 100);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
