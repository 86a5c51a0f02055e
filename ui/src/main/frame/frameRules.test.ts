import { describe, expect, it } from 'vitest';
import { accountScopeKey, displayName } from '../../records/accountScope.ts';
import { countUpValue, planCountUp, tailStepTimes } from './countUp.ts';
import { nextNotice, type Notice } from './notices.ts';
import { createSettingsWriter } from './settingsWrites.ts';

describe('count-up', () => {
  it.each([
    [0, 1, 150, 0],
    [0, 3, 300, 0],
    [10, 30, 380, 0.44],
    [0, 100, 430, 0.56],
    [0, 250, 480, 0.64],
  ])('%d → %d takes %d ms, tail from %d', (from, to, duration, tailStart) => {
    expect(planCountUp(from, to)).toMatchObject({ durationMs: duration, tailStart, tail: Math.min(4, to - from) });
  });

  it('jumps on a fall or no change', () => {
    expect(planCountUp(5, 5)).toBeNull();
    expect(planCountUp(5, 2)).toBeNull();
  });

  it('eases to the tail, then ends with four single steps of growing length', () => {
    const plan = planCountUp(0, 250)!;
    const tailStart = 480 * 0.64;
    const values = Array.from({ length: 481 }, (_, ms) => countUpValue(plan, ms));
    // Never into the tail before it starts, never backwards.
    for (let ms = 0; ms < tailStart; ms += 1) expect(values[ms]!).toBeLessThanOrEqual(246);
    for (let ms = 1; ms <= 480; ms += 1) expect(values[ms]!).toBeGreaterThanOrEqual(values[ms - 1]!);
    expect(values[Math.ceil(tailStart)]!).toBe(246);
    expect(values[480]!).toBe(250);
    const steps = tailStepTimes(plan);
    expect(steps).toHaveLength(4);
    const gaps = steps.map((at, index) => at - (index === 0 ? tailStart : steps[index - 1]!));
    expect(gaps[1]! / gaps[0]!).toBeCloseTo(1.3);
    expect(gaps[3]! / gaps[0]!).toBeCloseTo(2.2);
    expect(steps[3]!).toBeCloseTo(480);
  });

  it('a rise by one shows the old value until 150 ms', () => {
    const plan = planCountUp(7, 8)!;
    expect([0, 149, 150].map((ms) => countUpValue(plan, ms))).toEqual([7, 7, 8]);
  });
});

describe('notices', () => {
  let id = 0;
  const nextId = () => ++id;

  it('ignores blank texts, restarts an equal notice and replaces a different one', () => {
    const first = nextNotice(null, { text: 'Could not open', tone: 'warning' }, 100, nextId) as Notice;
    expect(nextNotice(first, { text: '   ', tone: 'warning' }, 200, nextId)).toBe(first);
    const again = nextNotice(first, { text: 'Could not open', tone: 'warning' }, 2000, nextId) as Notice;
    expect(again).toMatchObject({ id: first.id, shownAt: 2000 });
    expect(nextNotice(again, { text: 'Could not open', tone: 'success' }, 2100, nextId)?.id).not.toBe(first.id);
    const withAction = nextNotice(again, { text: 'Could not open', tone: 'warning', action: { label: 'Retry', run: () => undefined } }, 2200, nextId);
    expect(withAction?.id).not.toBe(first.id);
  });
});

describe('account scope key', () => {
  it.each([
    [null, 'signed-out'],
    [{ loggedIn: false, userId: 'u1' }, 'signed-out'],
    [{ loggedIn: true, loggedInAt: ' 2026-03-10T00:00:00Z ', userId: 'u1' }, 'signed-in:session:2026-03-10T00:00:00Z'],
    [{ loggedIn: true, loggedInAt: '  ', userId: ' u1 ' }, 'signed-in:account:u1'],
    [{ loggedIn: true, account: 'a@b' }, 'signed-in:account:a@b'],
    [{ loggedIn: true, loggedInAt: 5 }, 'signed-in:session:5'],
    [{ loggedIn: true, loggedInAt: '', userId: '', account: 'a@b' }, 'signed-in:account:a@b'],
    [{ loggedIn: true }, 'signed-in:account:unknown'],
    ['signed-in', 'signed-out'],
  ])('%j → %s', (login, key) => {
    expect(accountScopeKey(login)).toBe(key);
  });

  it('names the account by nickname, account, id, or a fixed text', () => {
    expect(displayName({ loggedIn: true, nickname: ' ', account: 'acc' }, 'en')).toBe('acc');
    expect(displayName({ loggedIn: true }, 'zh')).toBe('已登录账号');
    expect(displayName(null, 'en')).toBe('Signed out');
  });
});

describe('settings writes', () => {
  interface S {
    targetLanguage: string;
  }

  function writer(saves: Array<() => Promise<unknown>>, stored: S) {
    const shown: S[] = [];
    const order: string[] = [];
    let call = 0;
    const write = createSettingsWriter<S>({
      save: (settings) => {
        order.push(`save:${settings.targetLanguage}`);
        return saves[call++]!();
      },
      read: async () => {
        order.push('read');
        return stored;
      },
      normalize: (value) => ({ targetLanguage: 'en', ...(value as Partial<S>) }),
      apply: (settings) => shown.push(settings),
    });
    return { write, shown, order };
  }

  it('runs writes one after another and adopts the host answer', async () => {
    let release: (value: unknown) => void = () => undefined;
    const w = writer([() => new Promise((resolve) => (release = resolve)), async () => ({ targetLanguage: 'ja' })], { targetLanguage: 'en' });
    const first = w.write({ targetLanguage: 'fr' });
    const second = w.write({ targetLanguage: 'ja' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(w.order).toEqual(['save:fr']);
    release({ targetLanguage: 'fr' });
    await Promise.all([first, second]);
    expect(w.order).toEqual(['save:fr', 'save:ja']);
    expect(w.shown.at(-1)).toEqual({ targetLanguage: 'ja' });
  });

  it('a failed last write reads the stored settings back and still fails', async () => {
    const w = writer([() => Promise.reject(new Error('disk full'))], { targetLanguage: 'de' });
    await expect(w.write({ targetLanguage: 'fr' })).rejects.toThrow('disk full');
    expect(w.shown).toEqual([{ targetLanguage: 'fr' }, { targetLanguage: 'de' }]);
  });

  it('a failed write followed by a newer one leaves the newer value and the chain running', async () => {
    const w = writer([() => Promise.reject(new Error('busy')), async () => ({ targetLanguage: 'ko' })], { targetLanguage: 'de' });
    const failed = w.write({ targetLanguage: 'fr' });
    const next = w.write({ targetLanguage: 'ko' });
    await expect(failed).rejects.toThrow('busy');
    await next;
    expect(w.order).toEqual(['save:fr', 'save:ko']);
    expect(w.shown.at(-1)).toEqual({ targetLanguage: 'ko' });
  });
});
