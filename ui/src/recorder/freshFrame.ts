// When the overlay's new state is on the screen: after two animation frames, so that the host,
// which shows the window only once told, never shows the state before it. A hidden page draws no
// frames, and the overlay is hidden until this answer: waiting for frames there kept the window
// hidden for the whole dictation. So a hidden page answers once the state is committed, on a
// message task after this one (a hidden page's timers are throttled, its messages are not), and
// the window's first frame on showing is drawn from that state. A page hidden while it waits (a
// new dictation begun while the last one's feedback was on show: the host hides the window until
// this answer) draws no more frames either, and answers the same way.
export interface FrameClock {
  requestAnimationFrame(callback: FrameRequestCallback): number;
  MessageChannel: typeof MessageChannel;
}

type PageVisibility = Pick<Document, 'visibilityState' | 'addEventListener' | 'removeEventListener'>;

export function afterFreshFrame(callback: () => void, view: FrameClock = { requestAnimationFrame: (callback) => window.requestAnimationFrame(callback), MessageChannel }, page: PageVisibility = document): void {
  let answered = false;
  const answer = () => {
    if (answered) return;
    answered = true;
    page.removeEventListener('visibilitychange', onHidden);
    callback();
  };
  const answerByMessage = () => {
    const channel = new view.MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      answer();
    };
    channel.port2.postMessage(null);
  };
  function onHidden() {
    if (page.visibilityState === 'hidden') answerByMessage();
  }
  if (page.visibilityState === 'hidden') {
    answerByMessage();
    return;
  }
  page.addEventListener('visibilitychange', onHidden);
  view.requestAnimationFrame(() => view.requestAnimationFrame(answer));
}
