// The recorder window grows for the countdown and for notices and shrinks back afterwards.
// The host resizes on each request, so requests are applied one at a time in order, a request
// overtaken by a newer one is dropped, and one equal to what is applied does nothing.

export type NoticeKind = 'duration' | 'network' | 'target' | 'finish' | 'none';
// The kinds shown as a notice above the pill, for which the window takes the notice's frame.
export type NoticeToastKind = 'network' | 'target' | 'finish';
const isToast = (kind: NoticeKind): kind is NoticeToastKind => kind === 'network' || kind === 'target' || kind === 'finish';

export interface RecorderNoticeFrame {
  width: number;
  height: number;
}

export interface ResizerHost {
  setRecorderDurationWarningVisible(visible: boolean): Promise<unknown>;
  setRecorderShortcutTipVisible(visible: boolean, transient: boolean, frame?: RecorderNoticeFrame, sessionId?: string): Promise<unknown>;
}

const PAGE_PADDING = 112;
const SURFACE_WIDTH = 265;
const PILL_HEIGHT = 40;

// The window a notice of the given size needs: the notice over the pill inside the page's
// padding, with the network notice's wider gap.
export function noticeFrame(notice: { width: number; height: number }, kind: NoticeToastKind): RecorderNoticeFrame {
  return {
    width: Math.ceil(Math.max(SURFACE_WIDTH, notice.width) + PAGE_PADDING),
    height: Math.ceil(notice.height + (kind === 'network' ? 12 : 8) + PILL_HEIGHT + PAGE_PADDING),
  };
}

export const frameText = (frame: RecorderNoticeFrame | undefined) => (frame === undefined ? '' : `${frame.width}x${frame.height}`);

// Inside the program the notice shows only once the window has grown to its frame (a pixel
// short counts), so it never appears cut off.
export function noticeFits(frame: RecorderNoticeFrame, inner: { width: number; height: number }, shell: boolean): boolean {
  return !shell || (inner.width >= frame.width - 1 && inner.height >= frame.height - 1);
}

export class RecorderNoticeResizer {
  #applied: { kind: NoticeKind; frame: string } = { kind: 'none', frame: '' };
  #chain: Promise<void> = Promise.resolve();
  #sequence = 0;

  constructor(
    private readonly host: ResizerHost,
    private readonly onFailure: (error: unknown) => void = () => undefined,
  ) {}

  get applied(): NoticeKind {
    return this.#applied.kind;
  }

  request(kind: NoticeKind, frame?: RecorderNoticeFrame, sessionId?: string): Promise<void> {
    const sequence = ++this.#sequence;
    this.#chain = this.#chain.then(async () => {
      if (sequence !== this.#sequence) return;
      const wanted = { kind, frame: isToast(kind) ? frameText(frame) : '' };
      if (wanted.kind === this.#applied.kind && wanted.frame === this.#applied.frame) return;
      try {
        if (await this.#apply(kind, frame, sessionId)) this.#applied = wanted;
      } catch (error) {
        this.onFailure(error);
      }
    });
    return this.#chain;
  }

  // A new recording, or a status without notices: back to the plain window.
  reset(): void {
    this.#sequence += 1;
    this.#applied = { kind: 'none', frame: '' };
  }

  async #apply(kind: NoticeKind, frame: RecorderNoticeFrame | undefined, sessionId: string | undefined): Promise<boolean> {
    const previous = this.#applied.kind;
    const leaveDuration = () => this.host.setRecorderDurationWarningVisible(false);
    const leaveNotice = () => this.host.setRecorderShortcutTipVisible(false, true, undefined, sessionId);
    if (kind === 'duration') {
      if (isToast(previous)) await leaveNotice();
      return (await this.host.setRecorderDurationWarningVisible(true)) !== false;
    }
    if (isToast(kind)) {
      if (previous === 'duration') await leaveDuration();
      return (await this.host.setRecorderShortcutTipVisible(true, true, frame, sessionId)) !== false;
    }
    if (previous === 'duration') return (await leaveDuration()) !== false;
    if (isToast(previous)) return (await leaveNotice()) !== false;
    return true;
  }
}
