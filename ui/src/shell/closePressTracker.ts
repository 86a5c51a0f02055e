// Decides when a press on the close button of the custom window controls closes the window, so
// that one press and release closes exactly once, also when that press is the one that
// activates an unfocused window (the window system may then swallow the press itself).

export type CloseSource = 'pointer-up' | 'activation-pointer-up' | 'click';

export class ClosePressTracker {
  focused: boolean;
  activationRelease = false;
  pressedClose = false;
  pointerActive = false;
  consumedClick = false;

  constructor(
    initiallyFocused: boolean,
    private readonly close: (source: CloseSource) => void,
  ) {
    this.focused = initiallyFocused;
  }

  focusChanged(focused: boolean): void {
    if (focused === this.focused) return;
    this.focused = focused;
    if (focused) {
      if (!this.pointerActive) this.activationRelease = true;
    } else {
      this.pressedClose = false;
      this.pointerActive = false;
      this.activationRelease = false;
    }
  }

  pointerDown(onClose: boolean): void {
    this.pointerActive = true;
    this.pressedClose = onClose;
    this.activationRelease = false;
    this.consumedClick = false;
  }

  pointerUp(overClose: boolean): void {
    let source: CloseSource | null = null;
    if (overClose && this.focused) {
      if (this.pressedClose) source = 'pointer-up';
      else if (this.activationRelease) source = 'activation-pointer-up';
    }
    this.pressedClose = false;
    this.pointerActive = false;
    this.activationRelease = false;
    if (source !== null) {
      this.consumedClick = true;
      this.close(source);
    }
  }

  pointerCancel(): void {
    this.pressedClose = false;
    this.pointerActive = false;
    this.activationRelease = false;
  }

  // A click from the keyboard has no pointer press behind it (click count 0).
  click(clickCount: number): void {
    const closeNow = clickCount === 0 || !this.consumedClick;
    this.consumedClick = false;
    if (closeNow) this.close('click');
  }
}
