// When the overlay's new state is on the screen: after two animation frames, so that the host,
// which shows the window only once told, never shows the state before it. A hidden page draws no
// frames, and the overlay is hidden until this answer: waiting for frames there kept the window
// hidden for the whole dictation. So a hidden page answers once the state is committed, on a
// message task after this one (a hidden page's timers are throttled, its messages are not), and
// the window's first frame on showing is drawn from that state.
export interface FrameClock {
  requestAnimationFrame(callback: FrameRequestCallback): number;
  MessageChannel: typeof MessageChannel;
}

export function afterFreshFrame(callback: () => void, view: FrameClock = { requestAnimationFrame: (callback) => window.requestAnimationFrame(callback), MessageChannel }, page: Pick<Document, 'visibilityState'> = document): void {
  if (page.visibilityState === 'hidden') {
    const channel = new view.MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      callback();
    };
    channel.port2.postMessage(null);
    return;
  }
  view.requestAnimationFrame(() => view.requestAnimationFrame(callback));
}
