// The vector animation player is a script asset of its own, fetched the first time a key
// guide is shown; until then (or when it cannot be fetched) the guide draws keycaps alone.

export interface AnimationItem {
  playSegments(segment: [number, number], forceFlag: boolean): void;
  goToAndStop(frame: number, isFrame: boolean): void;
  pause(): void;
  play(): void;
  setSubframe(flag: boolean): void;
  addEventListener(name: 'enterFrame', callback: (event: { currentTime: number }) => void): unknown;
  destroy(): void;
  loop: boolean | number;
  currentFrame: number;
}

export interface AnimationPlayer {
  loadAnimation(options: {
    container: Element;
    renderer: 'svg';
    loop: boolean;
    autoplay: boolean;
    animationData: unknown;
    rendererSettings?: Record<string, unknown>;
  }): AnimationItem;
}

let loading: Promise<AnimationPlayer> | null = null;

export function loadAnimationPlayer(): Promise<AnimationPlayer> {
  loading ??= import('lottie-web/build/player/lottie_light').then(
    (module) => (module.default ?? module) as unknown as AnimationPlayer,
    (error: unknown) => {
      // A later guide may try again: the asset can be back after a reload of the window.
      loading = null;
      throw error;
    },
  );
  return loading;
}
