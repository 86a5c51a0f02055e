import { describe, expect, it } from 'vitest';
import { HotWordSuggestionMachine, type SuggestionEvent } from './machine.ts';
import { noticeDurationMs, noticeScope } from './notices.ts';
import { RecorderHotWords, TOAST_EVENTS, type Presentation } from './recorderFeed.ts';
import { FakeClock, FakeDictionary, MemoryStorage, drain } from './testkit.ts';

const ALICE = { loggedIn: true, account: 'alice', loggedInAt: 't1' };
const BOB = { loggedIn: true, account: 'bob', loggedInAt: 't2' };

function event(eventId: string, correctionId: string, words: string[]): SuggestionEvent {
  return { eventId, sessionId: 's', correctionId, generationId: 'g', suggestions: words.map((word) => ({ word, confidence: 1, reasonCode: 'R' })) };
}

function setup(login: unknown = ALICE) {
  const clock = new FakeClock();
  const dictionary = new FakeDictionary(clock);
  const sent: Array<{ label: string; event: string; payload: Presentation }> = [];
  const visible: boolean[] = [];
  const logs: string[] = [];
  let loginReads = 0;
  let feed: RecorderHotWords;
  const machine = new HotWordSuggestionMachine({
    storage: new MemoryStorage(),
    adapter: dictionary,
    classifyError: () => ({ code: 'X', message: '', retryable: false, status: 0 }),
    onChange: (snapshot) => feed?.snapshotChanged(snapshot),
    now: () => clock.now,
    timers: clock,
  });
  feed = new RecorderHotWords({
    machine,
    getLoginState: async () => {
      loginReads += 1;
      return login;
    },
    setToastVisible: async (value) => visible.push(value),
    emitTo: async (label, name, payload) => {
      sent.push({ label, event: name, payload: payload as Presentation });
    },
    language: () => 'en',
    log: (_level, phase) => logs.push(phase),
  });
  const shows = () => sent.filter((entry) => entry.event === TOAST_EVENTS.show).map((entry) => entry.payload);
  return { clock, dictionary, machine, feed, sent, visible, logs, shows, loginReads: () => loginReads };
}

describe('recorder feeding and presenting', () => {
  it('queues events until the account is known, reading the login once, and drops them without an account', async () => {
    const t = setup();
    t.feed.suggestions(event('e1', 'c1', ['alpha']));
    t.feed.suggestions(event('e2', 'c2', ['beta']));
    expect(t.loginReads()).toBe(1);
    await t.clock.advance(0);
    expect(t.dictionary.callsOf('create_hot_words').map((call) => call.args[0])).toEqual(['alpha', 'beta']);

    const out = setup({ loggedIn: false });
    out.feed.suggestions(event('e1', 'c1', ['alpha']));
    await out.clock.advance(0);
    out.feed.suggestions(event('e2', 'c1', ['alpha']));
    expect(out.dictionary.calls).toEqual([]);
    expect(out.logs).toContain('hot-word-event-dropped-without-account');
  });

  it('waits for the toast window, shows the oldest group, and hides once its words are undone or dismissed', async () => {
    const t = setup();
    t.feed.loginChanged(ALICE);
    t.feed.suggestions(event('e1', 'c1', ['alpha']));
    t.feed.suggestions(event('e2', 'c2', ['beta', 'gamma']));
    await t.clock.advance(0);
    expect(t.shows()).toEqual([]);
    expect(t.logs).toContain('hot-word-toast-waiting-for-renderer');

    t.feed.toastReady();
    const first = t.shows()[0] ?? null;
    expect(first !== null && 'group' in first && first.group.words.map((item) => item.word)).toEqual(['alpha']);
    expect(first?.autoDismissMs).toBe(3_000);

    t.feed.toastAction({ type: 'undo', correctionId: 'c1', itemId: 'c1:hw-1' });
    await t.clock.advance(0);
    expect(t.dictionary.callsOf('delete_hot_word').map((call) => call.args[0])).toEqual(['hw-1']);
    const second = t.shows()[1] ?? null;
    expect(second !== null && 'group' in second && second.group.id).toBe('c2');

    t.feed.toastAction({ type: 'dismiss', correctionId: 'c2' });
    expect(t.shows()[2]).toBeNull();
    expect(t.visible[t.visible.length - 1]).toBe(false);
    // A ready toast asked again gets what is current, and an unknown undo is only logged.
    t.feed.toastAction({ type: 'undo', correctionId: 'c2', itemId: 'c2:hw-404' });
    expect(t.logs).toContain('hot-word-auto-add-undo-not-eligible');
  });

  it('dismisses shown groups and hides the toast before a recording, and shows nothing until it ends', async () => {
    const t = setup();
    t.feed.loginChanged(ALICE);
    t.feed.suggestions(event('e1', 'c1', ['alpha']));
    await t.clock.advance(0);
    t.feed.toastReady();
    expect(t.shows()).toHaveLength(1);

    t.feed.beforeRecording();
    t.feed.recordingChanged(true, true);
    expect(t.shows()[1]).toBeNull();
    expect(t.visible).toContain(false);
    t.feed.suggestions(event('e2', 'c2', ['beta']));
    t.feed.configUpdate({ eventId: 'cfg-1', msg: 'Polish is on' });
    await t.clock.advance(60_000);
    expect(t.dictionary.callsOf('create_hot_words')).toHaveLength(1);
    expect(t.shows()).toHaveLength(2);

    // Processing done, result still showing: words run and show; the notice waits.
    t.feed.recordingChanged(false, true);
    await t.clock.advance(0);
    const group = t.shows()[2] ?? null;
    expect(group !== null && 'group' in group && group.group.id).toBe('c2');
    t.feed.toastAction({ type: 'dismiss', correctionId: 'c2' });
    expect(t.shows()[3]).toBeNull();
    t.feed.recordingChanged(false, false);
    expect(t.shows()[4]).toMatchObject({ kind: 'config', eventId: 'cfg-1', message: 'Polish is on', autoDismissMs: 3_000 });
  });

  it('takes each configuration notice once per scope, keeps only those with a message, and forgets them on an account change', () => {
    const t = setup();
    t.feed.loginChanged(ALICE);
    t.feed.toastReady();
    expect(t.feed.configUpdate({ eventId: 'n1', msg: 'Changed' })?.scope).toBe(noticeScope(ALICE, null));
    expect(t.feed.configUpdate({ eventId: 'n1', msg: 'Changed' })).toBeNull();
    expect(t.feed.configUpdate({ eventId: 'n2', msg: 'x'.repeat(2_049) })?.msg).toBe('');
    expect(t.feed.configUpdate({ eventId: ' ', msg: 'blank id' })).toBeNull();
    const notices = t.shows().filter((shown) => shown !== null && 'kind' in shown);
    expect(notices).toHaveLength(1);

    t.feed.loginChanged(BOB);
    expect(t.shows()[t.shows().length - 1]).toBeNull();
    expect(t.feed.configUpdate({ eventId: 'n1', msg: 'Changed' })?.scope).toBe(noticeScope(BOB, null));
    // A notice forwarded for another scope is not kept.
    t.feed.keepNotice({ eventId: 'n9', msg: 'Old', scope: noticeScope(ALICE, null) });
    t.feed.toastAction({ type: 'config-dismiss', eventId: 'n1', scope: noticeScope(BOB, null) });
    expect(t.shows()[t.shows().length - 1]).toBeNull();

    const signedOut = setup({ loggedIn: false });
    signedOut.feed.loginChanged({ loggedIn: false });
    expect(signedOut.feed.configUpdate({ eventId: 'n1', msg: 'Changed' })).toBeNull();
  });

  it('shows a notice for 80 ms a character between 3 and 12 seconds', () => {
    const cases: Array<[number, number]> = [
      [0, 3_000],
      [37, 3_000],
      [40, 3_200],
      [150, 12_000],
      [2_048, 12_000],
    ];
    for (const [length, ms] of cases) expect(noticeDurationMs('x'.repeat(length)), String(length)).toBe(ms);
  });

  it('sends the toast nothing new when only an unrelated snapshot arrives', async () => {
    const t = setup();
    t.feed.loginChanged(ALICE);
    t.feed.toastReady();
    t.feed.suggestions(event('e1', 'c1', ['alpha']));
    await t.clock.advance(0);
    const count = t.shows().length;
    t.feed.snapshotChanged(t.machine.snapshot());
    await drain();
    expect(t.shows()).toHaveLength(count);
  });
});
