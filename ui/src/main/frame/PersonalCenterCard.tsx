// The sidebar's personal card: this week's characters (counted up), the allowance bar, the
// identity and the settings button.
import { useEffect, useRef, useState } from 'react';
import { say } from '../../text/say.ts';
import { countUpValue, planCountUp } from './countUp.ts';
import { displayName, isSignedIn, type LoginState } from '../../records/accountScope.ts';
import { useSidewaysSlide } from '../components/keyboard.ts';
import { PersonIcon } from '../../shell/Icons.tsx';

const prefersReducedMotion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

export function useCountUp(target: number): number {
  const [shown, setShown] = useState(target);
  const shownRef = useRef(target);
  useEffect(() => {
    const plan = prefersReducedMotion() ? null : planCountUp(shownRef.current, target);
    if (plan === null) {
      shownRef.current = target;
      setShown(target);
      return undefined;
    }
    const started = performance.now();
    let frame = 0;
    const step = () => {
      const value = countUpValue(plan, performance.now() - started);
      shownRef.current = value;
      setShown(value);
      if (value < plan.to) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [target]);
  return shown;
}

export function weeklyBarPercent(count: number, quota: unknown): number {
  const maximum = typeof quota === 'number' && quota > 0 ? quota : 100_000;
  return Math.min(100, Math.max(0, (count / maximum) * 100));
}

export function PersonalCenterCard({
  login,
  count,
  quota,
  language,
  updateIndicator,
  onOpenSettings,
}: {
  login: LoginState | null;
  count: number;
  quota: unknown;
  language: string;
  updateIndicator?: React.ReactNode;
  onOpenSettings: () => void;
}) {
  const shown = useCountUp(count);
  const [avatarFailed, setAvatarFailed] = useState(false);
  const avatar = isSignedIn(login) && typeof login?.avatar === 'string' && login.avatar !== '' ? login.avatar : null;
  useEffect(() => setAvatarFailed(false), [avatar]);
  // Without an account the card names the device's own user, where the share image says
  // "signed out".
  const name = isSignedIn(login) ? displayName(login, language) : say(language, '本地用户', 'Local user');
  const nameBox = useRef<HTMLSpanElement | null>(null);
  useSidewaysSlide(nameBox, name, 'usage-nickname');
  const heading = say(language, '本周输入', 'Entered this week');
  const locale = language === 'en' ? 'en-US' : 'zh-CN';
  const digits = new Intl.NumberFormat(locale).format(shown);
  const percent = weeklyBarPercent(count, quota);
  return (
    <section className="personalCenterCard">
      <div className="weekCount">
        <span className="weekHeading">{heading}</span>
        <span className="weekValue" role="text" aria-label={`${new Intl.NumberFormat(locale).format(count)} ${say(language, '字', 'chars')}`} data-count={count}>
          <span aria-hidden="true">
            {[...digits].map((digit, index) => (
              <span key={index} className="countDigit">
                {digit}
              </span>
            ))}
          </span>
          <span className="weekUnit" aria-hidden="true">
            {say(language, '字', 'chars')}
          </span>
        </span>
      </div>
      <div className="weekBar" role="progressbar" aria-label={heading} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(percent)}>
        <span style={{ width: `${percent}%` }} />
      </div>
      <div className="identityRow">
        <button type="button" className="identityButton" aria-label={`${name}${say(language, '，打开设置', ', open settings')}`} onClick={onOpenSettings}>
          {avatar !== null && !avatarFailed ? (
            <img className="avatar" src={avatar} alt="" referrerPolicy="no-referrer" onError={() => setAvatarFailed(true)} />
          ) : (
            <span className="avatar personIcon" aria-hidden="true">
              <PersonIcon size={18} />
            </span>
          )}
          <span className="displayName slidingName" ref={nameBox}>
            <span className="slidingText">{name}</span>
          </span>
        </button>
        {updateIndicator}
        <button type="button" className="settingsButton" aria-label={say(language, '打开设置', 'Open settings')} onClick={onOpenSettings}>
          ⚙
        </button>
      </div>
    </section>
  );
}
