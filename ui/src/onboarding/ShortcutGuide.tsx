// The picture over a step's shortcut line: keycaps with the hand pressing them, or the mouse
// with its bound button.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import type { Platform } from '../platform/platform.ts';
import { ShortcutKeycaps } from '../components/PageParts.tsx';
import { mouseBinding } from '../shortcuts/keyNames.ts';
import { HAND, KeyGuideDecider, demoKeycapsPressed, shortcutGuide } from './guide.ts';
import { handAnimation, TOUCH_POINT_X } from './handAnimation.ts';
import { loadAnimationPlayer, type AnimationItem } from './player.ts';

function usePageHidden(): boolean {
  const [hidden, setHidden] = useState(() => document.visibilityState === 'hidden');
  useEffect(() => {
    const update = () => setHidden(document.visibilityState === 'hidden');
    document.addEventListener('visibilitychange', update);
    return () => document.removeEventListener('visibilitychange', update);
  }, []);
  return hidden;
}

function useReducedMotion(): boolean {
  const [reduced, setReduced] = useState(() => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true);
  useEffect(() => {
    const query = window.matchMedia?.('(prefers-reduced-motion: reduce)');
    if (query === undefined) return undefined;
    const update = () => setReduced(query.matches);
    query.addEventListener('change', update);
    return () => query.removeEventListener('change', update);
  }, []);
  return reduced;
}

export interface GuideProps {
  binding: string;
  platform: Platform;
  tone: 'blue' | 'green';
  pressed: boolean;
  captureCount: number;
  recording: boolean;
  // Shown in place of the line under the picture.
  lineReplacement?: ReactNode;
}

export function ShortcutGuide(props: GuideProps) {
  const guide = shortcutGuide(props.binding, props.platform, props.recording);
  return (
    <div className="onboardingShortcutGuide" data-tone={props.tone} data-pressed={props.pressed}>
      {guide.mouse ? <MouseGuide {...props} /> : <KeyGuide {...props} />}
      {props.lineReplacement ?? <p className="onboardingGuideLine">{guide.line}</p>}
    </div>
  );
}

function KeyGuide({ binding, platform, tone, pressed, captureCount }: GuideProps) {
  const hidden = usePageHidden();
  const reduced = useReducedMotion();
  const host = useRef<HTMLDivElement>(null);
  const stage = useRef<HTMLDivElement>(null);
  const [item, setItem] = useState<AnimationItem | null>(null);
  const [failed, setFailed] = useState(false);
  const [capsPressed, setCapsPressed] = useState(false);
  const decider = useRef(new KeyGuideDecider());
  const byFrame = useRef(false);

  useEffect(() => {
    let alive = true;
    let created: AnimationItem | null = null;
    loadAnimationPlayer().then(
      (player) => {
        if (!alive || stage.current === null) return;
        created = player.loadAnimation({ container: stage.current, renderer: 'svg', loop: true, autoplay: false, animationData: handAnimation });
        created.setSubframe(false);
        created.addEventListener('enterFrame', () => {
          if (byFrame.current && created !== null) setCapsPressed(demoKeycapsPressed(created.currentFrame));
        });
        setItem(created);
      },
      () => alive && setFailed(true),
    );
    return () => {
      alive = false;
      created?.destroy();
    };
  }, []);

  // The fingertip sits over the middle of the last keycap, also after a resize.
  useLayoutEffect(() => {
    const place = () => {
      const caps = host.current?.querySelectorAll('.keycap');
      const last = caps?.[caps.length - 1];
      if (last === undefined || host.current === null || stage.current === null) return;
      const box = host.current.getBoundingClientRect();
      const cap = last.getBoundingClientRect();
      stage.current.style.left = `${cap.left - box.left + cap.width / 2 - TOUCH_POINT_X}px`;
    };
    place();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(place);
    if (host.current !== null) observer?.observe(host.current);
    return () => observer?.disconnect();
  }, [binding, item]);

  useEffect(() => {
    const decision = decider.current.next({ pressed, captureCount, hidden });
    const motion = decision.motion;
    byFrame.current = decision.keycapsPressed === 'by-frame' && !reduced;
    if (decision.keycapsPressed !== 'by-frame') setCapsPressed(decision.keycapsPressed);
    if (reduced) {
      // No looping or playing: the press is shown as a still, in the demo every 1.5 s.
      if (motion.kind === 'paused') return undefined;
      const timers: Array<ReturnType<typeof setTimeout>> = [];
      const press = () => {
        item?.goToAndStop(HAND.pressStart, true);
        setCapsPressed(true);
        timers.push(
          setTimeout(() => {
            item?.goToAndStop(HAND.liftEnd, true);
            setCapsPressed(false);
          }, 140),
        );
      };
      if (motion.kind === 'loop') {
        press();
        const interval = setInterval(press, 1_640);
        return () => {
          clearInterval(interval);
          timers.forEach(clearTimeout);
        };
      }
      if (motion.kind === 'stand') item?.goToAndStop(motion.frame, true);
      else if (motion.kind === 'play' && motion.from === 0) press();
      else item?.goToAndStop(HAND.liftEnd, true);
      return () => timers.forEach(clearTimeout);
    }
    if (item === null) return undefined;
    switch (motion.kind) {
      case 'paused':
        item.pause();
        break;
      case 'loop':
        item.loop = true;
        item.playSegments([motion.from, motion.to], true);
        break;
      case 'stand':
        item.goToAndStop(motion.frame, true);
        break;
      case 'play':
        item.loop = false;
        item.playSegments([motion.from, motion.to], true);
        break;
      case 'continue':
        if (!decider.current.live) break;
        item.loop = false;
        if (item.currentFrame >= HAND.liftEnd - 1) item.goToAndStop(HAND.liftEnd, true);
        break;
    }
    return undefined;
  }, [item, pressed, captureCount, hidden, reduced]);

  const showHand = !failed && item !== null;
  return (
    <div className={`onboardingKeyGuide${capsPressed && !failed ? ' pressed' : ''}`} ref={host} data-player={failed ? 'failed' : item !== null ? 'ready' : 'loading'}>
      <ShortcutKeycaps bindings={[binding]} platform={platform} tone={tone} />
      <div className="onboardingHand" ref={stage} aria-hidden="true" style={{ width: HAND.width, height: HAND.height, visibility: showHand ? 'visible' : 'hidden' }} />
    </div>
  );
}

function MouseGuide({ binding, platform, tone, pressed, captureCount }: GuideProps) {
  const mouse = mouseBinding(binding, platform);
  const hidden = usePageHidden();
  const [pulse, setPulse] = useState(false);
  const [live, setLive] = useState(false);
  const captures = useRef(captureCount);
  useEffect(() => {
    if (pressed) setLive(true);
  }, [pressed]);
  useEffect(() => {
    if (captures.current === captureCount) return undefined;
    captures.current = captureCount;
    setLive(true);
    if (hidden) return undefined;
    setPulse(true);
    const timer = setTimeout(() => setPulse(false), 180);
    return () => clearTimeout(timer);
  }, [captureCount, hidden]);
  useEffect(() => {
    if (live || hidden) return undefined;
    let timer: ReturnType<typeof setTimeout>;
    const cycle = () => {
      setPulse(true);
      timer = setTimeout(() => {
        setPulse(false);
        timer = setTimeout(cycle, 1_500);
      }, 180);
    };
    cycle();
    return () => {
      clearTimeout(timer);
      setPulse(false);
    };
  }, [live, hidden]);
  if (mouse === null) return null;
  const down = (pressed || pulse) && !hidden;
  const lit = (button: string) => (button === mouse.button ? (down ? 'bound pressed' : 'bound') : '');
  return (
    <div className="onboardingMouseGuide" aria-label={[...mouse.modifiers, mouse.label.split(' + ').pop() ?? ''].join(' + ')}>
      {mouse.modifiers.length > 0 ? (
        <>
          <span className={`shortcutKeycaps ${tone}`}>
            <span className="keycapGroup">
              {mouse.modifiers.map((modifier) => (
                <kbd key={modifier} className="keycap">
                  {modifier}
                </kbd>
              ))}
            </span>
          </span>
          <span className="onboardingPlus">+</span>
        </>
      ) : null}
      <svg width="112" height="96" viewBox="0 0 112 96" aria-hidden="true">
        <rect x="30" y="4" width="52" height="88" rx="26" className="mouseBody" />
        <rect x="53" y="16" width="6" height="16" rx="3" className={`mouseButton ${lit('MouseMiddle')}`} data-button="MouseMiddle" />
        <rect x="26" y="38" width="8" height="16" rx="3" className={`mouseButton ${lit('MouseX2')}`} data-button="MouseX2" />
        <rect x="26" y="58" width="8" height="16" rx="3" className={`mouseButton ${lit('MouseX1')}`} data-button="MouseX1" />
      </svg>
    </div>
  );
}
