// The onboarding replay: any window asks the main window to show the onboarding again over a
// broadcast channel, as the settings window's "View again" does.

export const ONBOARDING_REPLAY_CHANNEL = 'velmora-onboarding-replay-v1';

export interface ReplayRequest {
  type: 'replay';
  initialStep?: number;
}

type ChannelFactory = (name: string) => Pick<BroadcastChannel, 'postMessage' | 'close' | 'addEventListener' | 'removeEventListener'>;

const browserChannel: ChannelFactory = (name) => new BroadcastChannel(name);

// Posts the replay request; false when the page has no broadcast channel.
export function postOnboardingReplay(open: ChannelFactory = browserChannel): boolean {
  try {
    const channel = open(ONBOARDING_REPLAY_CHANNEL);
    channel.postMessage({ type: 'replay' } satisfies ReplayRequest);
    channel.close();
    return true;
  } catch {
    return false;
  }
}

export function listenForOnboardingReplay(handler: (request: ReplayRequest) => void, open: ChannelFactory = browserChannel): () => void {
  let channel: ReturnType<ChannelFactory>;
  try {
    channel = open(ONBOARDING_REPLAY_CHANNEL);
  } catch {
    return () => undefined;
  }
  const onMessage = (event: Event) => {
    const data = (event as MessageEvent).data as unknown;
    if (typeof data === 'object' && data !== null && (data as { type?: unknown }).type === 'replay') handler({ type: 'replay' });
  };
  channel.addEventListener('message', onMessage);
  return () => {
    channel.removeEventListener('message', onMessage);
    channel.close();
  };
}
