import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFacade } from '../../facade/facade.ts';
import { fakeBridge, type Answers } from '../../facade/testing.ts';
import { useTestRoot } from '../../testing/render.tsx';
import type { NoticeApi } from '../frame/Notices.tsx';
import { VocabularyPage, type VocabularyPageProps } from './VocabularyPage.tsx';

const SIGNING = { keyId: 'nimbra_pc_main', secret: 'Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z' };
const CONTEXT = { product: 'velmora', appVersion: '1.1.0', client: 'pc', vmuuid: 'c8a1d6e4-0a7b-4b8e-9a51-2f1e7d3c6b90' };
const WORDS = ['alpha', 'alpine', 'beta', 'gamma', 'delta'].map((word, index) => ({ hotWordId: `w${index}`, word, addSource: 'MANUAL' }));

const view = useTestRoot();
const flush = () => act(async () => undefined);
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  delete window.velmora;
});

function mount(answers: Answers = {}) {
  const bridge = fakeBridge({
    get_realtime_ticket_signing_context: () => CONTEXT,
    list_hot_words: ({ keyword }) => WORDS.filter((item) => typeof keyword !== 'string' || item.word.includes(keyword)),
    restore_account_session: () => ({ login: { loggedIn: true }, sessionStatus: 'verified' }),
    send_telemetry_event: () => null,
    write_diagnostic_log: () => null,
    ...answers,
  });
  const api = createFacade({ bridge, label: 'main', signing: SIGNING, isWindows: () => true });
  // Usage events and diagnostics reach the program through the window's facade.
  window.velmora = api;
  const warnings: Array<{ text: string; action?: string; run?: () => void }> = [];
  const notice: NoticeApi = {
    warning: (text, action) => warnings.push({ text, action: action?.label, run: action?.run }),
    success: () => undefined,
    error: () => undefined,
    light: () => undefined,
  };
  const props = (extra: Partial<VocabularyPageProps> = {}): VocabularyPageProps => ({ api, language: 'en', notice, signedIn: true, sessionVerified: true, ...extra });
  const calls = (command: string) => bridge.calls.filter((call) => call.command === command);
  const usage = (name: string) =>
    calls('send_telemetry_event')
      .map((call) => call.args.event as { name: string; params: Record<string, unknown> })
      .filter((event) => event.name === name);
  return { bridge, props, calls, usage, warnings };
}

const rows = () => [...view.container.querySelectorAll('[data-hot-word-id]')].map((row) => row.getAttribute('data-hot-word-id'));
const button = (label: string) => view.container.querySelector(`button[aria-label="${label}"]`) as HTMLButtonElement;

async function type(text: string) {
  const field = view.container.querySelector('input[type="search"]') as HTMLInputElement;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field, text);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('the dictionary page', () => {
  it('asks the service once typing pauses for 250 ms, and reports the search once its text and count held for 500 ms', async () => {
    const page = mount();
    await view.render(<VocabularyPage {...page.props()} />);
    await flush();
    expect(page.calls('list_hot_words')).toHaveLength(1);
    expect(rows()).toHaveLength(5);

    await act(async () => button('Search dictionary').click());
    await type('a');
    await advance(100);
    await type('al');
    await advance(100);
    await type('alp');
    await advance(249);
    expect(page.calls('list_hot_words')).toHaveLength(1);
    await advance(1);
    expect(page.calls('list_hot_words').map((call) => call.args.keyword)).toEqual([undefined, 'alp']);
    await flush();
    expect(rows()).toEqual(['w0', 'w1']);

    // The count changed with the answer, 250 ms after the last keystroke: the report waits 500 ms from there.
    await advance(499);
    expect(page.usage('vocabulary_search')).toEqual([]);
    await advance(1);
    expect(page.usage('vocabulary_search').map((event) => event.params)).toEqual([expect.objectContaining({ entry: 'vocabulary', result_count: 2 })]);
    await advance(5_000);
    expect(page.usage('vocabulary_search')).toHaveLength(1);

    // A blank search lists at once and reports nothing.
    await act(async () => button('Clear search').click());
    expect(page.calls('list_hot_words').map((call) => call.args.keyword)).toEqual([undefined, 'alp', undefined]);
    await advance(5_000);
    expect(page.usage('vocabulary_search')).toHaveLength(1);
  });

  it('lists again when the interface language changes, and empties the list once signed out', async () => {
    const page = mount();
    await view.render(<VocabularyPage {...page.props()} />);
    await flush();
    await view.render(<VocabularyPage {...page.props({ language: 'zh' })} />);
    await flush();
    expect(page.calls('list_hot_words')).toHaveLength(2);
    expect(rows()).toHaveLength(5);
    await view.render(<VocabularyPage {...page.props({ language: 'zh', signedIn: false, sessionVerified: false })} />);
    await flush();
    expect(rows()).toEqual([]);
    expect(view.container.textContent).toContain('还没有添加词条');
    expect(page.calls('list_hot_words')).toHaveLength(2);
  });

  describe('after an import', () => {
    const IMPORTED = { totalLines: 1, createdCount: 1, duplicateCount: 0, failedCount: 0, failures: [] };
    const keywords = (page: ReturnType<typeof mount>) => page.calls('list_hot_words').map((call) => call.args.keyword);
    const placeholders = () => view.container.querySelectorAll('[data-placeholder]').length;
    // The service answers after a while, as it does: a load started meanwhile overlaps it.
    const slowly = <T,>(answer: () => T) => new Promise<T>((resolve, reject) => setTimeout(() => {
      try {
        resolve(answer());
      } catch (error) {
        reject(error);
      }
    }, 50));
    const listSlowly = ({ keyword }: Record<string, unknown>) => slowly(() => WORDS.filter((item) => typeof keyword !== 'string' || item.word.includes(keyword)));

    async function importFile() {
      const add = [...view.container.querySelectorAll('button')].find((element) => element.textContent?.includes('Add word')) as HTMLButtonElement;
      await act(async () => add.click());
      const chooser = document.querySelector('input[type="file"]') as HTMLInputElement;
      Object.defineProperty(chooser, 'files', { configurable: true, value: [new File(['Velmora\n'], 'words.txt', { type: 'text/plain' })] });
      await act(async () => void chooser.dispatchEvent(new Event('change', { bubbles: true })));
      const submit = [...document.querySelectorAll('button')].find((element) => element.textContent === 'Add words') as HTMLButtonElement;
      await act(async () => submit.click());
      await flush();
    }

    it.each([
      ['a search is set', 'al', [undefined, 'al', undefined]],
      ['the search is blank', null, [undefined, undefined]],
    ])('lists page 0 once without a search when %s, and its answer ends loading', async (_name, typed, listed) => {
      const page = mount({ import_hot_words: () => IMPORTED, list_hot_words: listSlowly });
      await view.render(<VocabularyPage {...page.props()} />);
      await advance(50);
      if (typed !== null) {
        await act(async () => button('Search dictionary').click());
        await type(typed);
        await advance(300);
        expect(rows()).toEqual(['w0', 'w1']);
      }
      await importFile();
      await advance(1_000);
      expect(keywords(page)).toEqual(listed);
      expect(document.body.textContent).toContain('Import complete');
      expect(rows()).toHaveLength(5);
      expect(placeholders()).toBe(0);
      expect(view.container.textContent).not.toContain('No entries added yet');
      expect(page.warnings).toEqual([]);
    });

    it('says the import went through when its listing fails, and lists again on Reload', async () => {
      let failing = false;
      const page = mount({
        import_hot_words: () => {
          failing = true;
          return IMPORTED;
        },
        list_hot_words: () =>
          slowly(() => {
            if (failing) throw { status: 503, code: 'SERVICE_UNAVAILABLE', message: 'busy', retryable: false };
            return WORDS.slice(0, 2);
          }),
      });
      await view.render(<VocabularyPage {...page.props()} />);
      await advance(50);
      await act(async () => button('Search dictionary').click());
      await type('al');
      await advance(300);
      await importFile();
      await advance(1_000);
      expect(keywords(page)).toEqual([undefined, 'al', undefined]);
      expect(page.warnings.map(({ text, action }) => [text, action])).toEqual([['The import finished, but the dictionary could not refresh. Try again later.', 'Reload']]);
      expect(placeholders()).toBe(0);

      failing = false;
      await act(async () => page.warnings[0]!.run!());
      await advance(50);
      expect(keywords(page)).toEqual([undefined, 'al', undefined, undefined]);
      expect(rows()).toEqual(['w0', 'w1']);
    });
  });

  describe('opened before the host verified the session', () => {
    const restoreFailed = (page: ReturnType<typeof mount>) =>
      page
        .calls('write_diagnostic_log')
        .map((call) => call.args.entry as { level: string; scope: string; phase: string })
        .filter((entry) => entry.phase === 'vocabulary-session-restore-failed');

    it('restores the session itself and lists once that succeeded', async () => {
      const page = mount();
      await view.render(<VocabularyPage {...page.props({ sessionVerified: false })} />);
      expect(view.container.querySelector('.listFooter, .emptyState')).toBeNull();
      await flush();
      expect(page.bridge.calls.map((call) => call.command).filter((command) => command === 'restore_account_session' || command === 'list_hot_words')).toEqual([
        'restore_account_session',
        'list_hot_words',
      ]);
      expect(rows()).toHaveLength(5);
      expect(page.warnings).toEqual([]);
    });

    it.each([
      ['answers a session that is not verified', () => ({ login: { loggedIn: true }, sessionStatus: 'pending' }), 'Your account session is still being restored. Try again shortly.'],
      ['fails without the network', () => Promise.reject({ status: 0, code: 'NETWORK_ERROR', message: 'offline', retryable: true }), 'Connection issue. Try again later.'],
    ])('shows the restore failure with a retry when the restore %s, and lists after a retry that succeeds', async (_name, firstAnswer, text) => {
      let restores = 0;
      const page = mount({
        restore_account_session: () => (++restores === 1 ? firstAnswer() : { login: { loggedIn: true }, sessionStatus: 'verified' }),
      });
      await view.render(<VocabularyPage {...page.props({ sessionVerified: false })} />);
      await flush();
      expect(page.calls('list_hot_words')).toEqual([]);
      expect(page.warnings.map(({ text: shown, action }) => [shown, action])).toEqual([[text, 'Retry']]);
      expect(restoreFailed(page).map((entry) => [entry.level, entry.scope])).toEqual([['warn', 'vocabulary']]);
      expect(view.container.textContent).toContain('No entries added yet');

      await act(async () => page.warnings[0]!.run!());
      await flush();
      expect(page.calls('restore_account_session')).toHaveLength(2);
      expect(rows()).toHaveLength(5);
    });

    it('lists when the frame\'s verification arrives first, and then says nothing of a restore that fails', async () => {
      let fail: (reason: unknown) => void = () => undefined;
      const page = mount({ restore_account_session: () => new Promise((_resolve, reject) => (fail = reject)) });
      await view.render(<VocabularyPage {...page.props({ sessionVerified: false })} />);
      await flush();
      await view.render(<VocabularyPage {...page.props({ sessionVerified: true })} />);
      await flush();
      expect(rows()).toHaveLength(5);
      await act(async () => fail({ status: 503, code: 'SERVICE_UNAVAILABLE', message: 'busy', retryable: true }));
      await flush();
      expect(page.warnings).toEqual([]);
      expect(restoreFailed(page)).toEqual([]);
      expect(rows()).toHaveLength(5);
    });
  });
});
