import { describe, expect, it } from 'vitest';
import { AccountPolishSync, INVALID_PATCH, loginIdentity, type PolishPatch, type PolishState } from './polishSync.ts';
import { FakeClock, drain } from './testkit.ts';

const ALICE = { loggedIn: true, userId: 'u-alice', loggedInAt: '2026-01-01' };
const BOB = { loggedIn: true, account: 'bob', loggedInAt: '2026-01-02' };
const answer = (smartPolishEnabled: unknown, removeTrailingPeriod: unknown = false) => ({ polish: { smartPolishEnabled, removeTrailingPeriod } });

interface Deferred {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

// The two commands as hand-released promises, so a test decides when each answer arrives.
function setup() {
  const clock = new FakeClock();
  const reads: Array<Deferred & { login: unknown; at: number }> = [];
  const writes: Array<Deferred & { patch: PolishPatch }> = [];
  const states: PolishState[] = [];
  const sync = new AccountPolishSync({
    read: (login) => new Promise((resolve, reject) => reads.push({ resolve, reject, login, at: clock.now })),
    write: (_login, patch) => new Promise((resolve, reject) => writes.push({ resolve, reject, patch })),
    onChange: (state) => states.push(state),
    classifyError: (error) => error as { code: string; retryable: boolean },
    timers: clock,
  });
  const last = () => states[states.length - 1];
  return { clock, reads, writes, states, sync, last };
}

async function loaded(value = true) {
  const t = setup();
  t.sync.bind(ALICE);
  const done = t.sync.refresh();
  await drain();
  t.reads[0]!.resolve(answer(value));
  await done;
  return t;
}

describe('polish settings synchronisation', () => {
  it('sends two quick toggles made while a write runs as one patch, and shows the queued value', async () => {
    const t = await loaded(true);
    void t.sync.update({ smartPolishEnabled: false });
    await drain();
    expect(t.writes.map((write) => write.patch)).toEqual([{ smartPolishEnabled: false }]);
    void t.sync.update({ smartPolishEnabled: true });
    void t.sync.update({ smartPolishEnabled: false });
    void t.sync.update({ removeTrailingPeriod: true });
    expect(t.last()).toEqual({ config: { smartPolishEnabled: false, removeTrailingPeriod: true }, busy: true, error: null });
    t.writes[0]!.resolve(answer(false));
    await drain();
    expect(t.writes.map((write) => write.patch)).toEqual([
      { smartPolishEnabled: false },
      { smartPolishEnabled: false, removeTrailingPeriod: true },
    ]);
    t.writes[1]!.resolve(answer(false, true));
    await drain();
    expect(t.last()).toEqual({ config: { smartPolishEnabled: false, removeTrailingPeriod: true }, busy: false, error: null });
  });

  it.each([
    ['a retryable failure twice', [{ code: 'NETWORK', retryable: true }, { code: 'NETWORK', retryable: true }], [0, 300, 1_300], null],
    ['three retryable failures', [{ code: 'NETWORK', retryable: true }, { code: 'NETWORK', retryable: true }, { code: 'NETWORK', retryable: true }], [0, 300, 1_300], 'read'],
    ['an account switch', [{ code: 'PERSONALIZATION_ACCOUNT_CHANGED', retryable: true }], [0], 'read'],
    ['a failure not retryable', [{ code: 'FORBIDDEN', retryable: false }], [0], 'read'],
  ])('reads with %s at the expected times', async (_name, failures, times, error) => {
    const t = setup();
    t.sync.bind(ALICE);
    const start = t.clock.now;
    const done = t.sync.refresh();
    const delays = [300, 1_000];
    await drain();
    for (let attempt = 0; attempt < times.length; attempt++) {
      if (attempt < failures.length) t.reads[attempt]!.reject(failures[attempt]);
      else t.reads[attempt]!.resolve(answer(true));
      // Exactly the pause the retry should take: an earlier or later attempt shows in the times.
      if (attempt + 1 < times.length) await t.clock.advance(delays[attempt]!);
    }
    await t.clock.advance(5_000);
    await done;
    expect(t.reads.map((read) => read.at - start)).toEqual(times);
    expect(t.reads.every((read) => read.login === ALICE)).toBe(true);
    expect(t.last()).toEqual({ config: error === null ? { smartPolishEnabled: true, removeTrailingPeriod: false } : null, busy: false, error });
  });

  it('refuses a bad patch with its error and reads an answer that is not true or false as a failed read', async () => {
    const t = await loaded();
    for (const patch of [{}, { smartPolish: true }, { smartPolishEnabled: 'yes' }, { removeTrailingPeriod: 1 }, null, [true]]) {
      expect(() => t.sync.update(patch), JSON.stringify(patch)).toThrow(INVALID_PATCH);
    }
    expect(t.writes).toEqual([]);

    const bad = setup();
    bad.sync.bind(ALICE);
    const done = bad.sync.refresh();
    await drain();
    bad.reads[0]!.resolve(answer('true'));
    await done;
    expect(bad.last()).toEqual({ config: null, busy: false, error: 'read' });
  });

  it('keeps the previous settings after a failed save, and ignores changes before a read or signed out', async () => {
    const t = await loaded(true);
    void t.sync.update({ smartPolishEnabled: false });
    await drain();
    t.writes[0]!.reject({ code: 'SERVER', retryable: true });
    await drain();
    expect(t.last()).toEqual({ config: { smartPolishEnabled: true, removeTrailingPeriod: false }, busy: false, error: 'save' });

    // A change queued while a write runs: that write's failure still stands once the change went through.
    void t.sync.update({ removeTrailingPeriod: true });
    await drain();
    void t.sync.update({ smartPolishEnabled: false });
    t.writes[1]!.reject({ code: 'SERVER', retryable: true });
    await drain();
    expect(t.last()).toEqual({ config: { smartPolishEnabled: false, removeTrailingPeriod: false }, busy: true, error: 'save' });
    t.writes[2]!.resolve(answer(false));
    await drain();
    expect(t.writes.map((write) => write.patch)).toEqual([{ smartPolishEnabled: false }, { removeTrailingPeriod: true }, { smartPolishEnabled: false }]);
    expect(t.last()).toEqual({ config: { smartPolishEnabled: false, removeTrailingPeriod: false }, busy: false, error: 'save' });

    const fresh = setup();
    fresh.sync.bind(ALICE);
    await fresh.sync.update({ smartPolishEnabled: false });
    // Ignored comes first: even a patch it would refuse resolves then.
    await fresh.sync.update({ smartPolish: true });
    fresh.sync.bind({ loggedIn: false });
    await fresh.sync.update({ smartPolishEnabled: false });
    await fresh.sync.update(null);
    await fresh.sync.refresh();
    expect(fresh.writes).toEqual([]);
    expect(fresh.reads).toEqual([]);
  });

  it('drops an answer that arrives after the login was bound again, and reads again after an invalidation', async () => {
    const t = setup();
    t.sync.bind(ALICE);
    void t.sync.refresh();
    await drain();
    t.sync.bind(BOB);
    expect(t.last()).toEqual({ config: null, busy: false, error: null });
    t.reads[0]!.resolve(answer(false));
    await drain();
    expect(t.sync.state.config).toBeNull();

    void t.sync.refresh();
    await drain();
    expect(t.reads[1]!.login).toBe(BOB);
    // An invalidation during the read joins it and makes one more read afterwards.
    void t.sync.invalidate();
    void t.sync.invalidate();
    t.reads[1]!.resolve(answer(true));
    await drain();
    expect(t.reads).toHaveLength(3);
    t.reads[2]!.resolve(answer(false));
    await drain();
    expect(t.last()).toEqual({ config: { smartPolishEnabled: false, removeTrailingPeriod: false }, busy: false, error: null });

    // A read that fails after a change was queued: the change's write clears its "read".
    void t.sync.invalidate();
    await drain();
    void t.sync.update({ removeTrailingPeriod: true });
    const before = t.states.length;
    t.reads[3]!.reject({ code: 'FORBIDDEN', retryable: false });
    await drain();
    expect(t.states.slice(before)).toEqual([{ config: { smartPolishEnabled: false, removeTrailingPeriod: true }, busy: true, error: 'read' }]);
    t.writes[0]!.resolve(answer(false, true));
    await drain();
    expect(t.last()).toEqual({ config: { smartPolishEnabled: false, removeTrailingPeriod: true }, busy: false, error: null });
  });

  it('names a login by its account and session, and binds the same one only once', () => {
    expect(loginIdentity({ loggedIn: false, userId: 'x' })).toBe('');
    expect(loginIdentity(ALICE)).toBe('["u-alice","2026-01-01"]');
    expect(loginIdentity(BOB)).toBe('["bob","2026-01-02"]');
    const t = setup();
    t.sync.bind(ALICE);
    t.sync.bind({ ...ALICE, nickname: 'A' });
    expect(t.states).toHaveLength(1);
  });
});
