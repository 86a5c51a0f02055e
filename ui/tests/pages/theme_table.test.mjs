// The theme's shared colouring and its font stacks, read from the built page: in the dark theme
// one element of each row of the colour table (on the main window's pages, over them, and in the
// ask-result window) must wear that row's colours, and the figures, names, key caps and the
// custom title bar's room must be those of the style layer.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { fakeShell, useHarness } from './harness.mjs';

const LOGIN = { loggedIn: true, userId: 'u1', account: 'tester', nickname: 'Tester', loggedInAt: '2026-03-01T08:00:00Z' };
const HISTORY = Array.from({ length: 4 }, (_, index) => ({
  id: `h${index}`,
  createdAt: new Date(Date.now() - index * 60_000).toISOString(),
  mode: index % 2 === 0 ? 'dictate' : 'translate',
  source: `source ${index}`,
  result: `result ${index}`,
}));
const today = new Date();
const dayKey = (date) => `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;
const main = (theme, extra = {}) => ({
  label: 'main',
  answers: {
    get_settings: { uiLanguage: 'en', theme },
    has_local_history: true,
    is_legacy_installation: false,
    // Accessibility wanted and refused: the home page shows the permission guide.
    get_permission_state: { microphone: { kind: 'microphone', status: 'granted', required: true }, accessibility: { kind: 'accessibility', status: 'denied', required: true } },
    get_login_state: LOGIN,
    restore_account_session: { login: LOGIN, sessionStatus: 'verified' },
    get_local_history_characters: 1234,
    get_weekly_usage: null,
    get_speech_statistics: null,
    list_history_page: { items: HISTORY, nextCursor: null },
    list_history_ids: HISTORY.map((item) => item.id),
    get_local_history_usage: {
      durationMs: 600_000,
      recordCount: 4,
      totalCharacters: 400,
      wordsPerMinute: 60,
      wordsPerMinuteSampleCount: 4,
      dictateCharacters: 300,
      translateCharacters: 100,
      charactersByDay: { [dayKey(today)]: 400 },
    },
    save_share_image: '/home/user/Pictures/velmora-usage-speed.png',
    ...extra,
  },
});

// Page-side: the host's permission sync, which stores and answers the state it is given.
function syncPermissions() {
  window.__fakeShell.state.handlers.sync_permission_state = ({ next }) => next;
}

// Page-side: each row's element against the colours the row names, each colour resolved by the
// page itself (a custom property, a mix of two, or a plain value). Returns the rows that differ.
async function readRows(rows) {
  // Two frames first: a hover's change of colour is a transition, ended at a frame.
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const probe = document.createElement('div');
  // Read at once: under reduced motion every change is a transition of a moment, whose start
  // (the probe's last colour) is what a read right after the change gives.
  probe.style.setProperty('transition', 'none', 'important');
  document.body.append(probe);
  const resolve = (property, value) => {
    const mix = /^mix\((.+), (\d+)%, (.+)\)$/.exec(value);
    if (mix !== null) {
      const [first, second] = [mix[1], mix[3]].map((part) => resolve('color', part).match(/[\d.]+/g).map(Number));
      const share = Number(mix[2]) / 100;
      return `rgb(${first.slice(0, 3).map((channel, index) => Math.round(channel * share + second[index] * (1 - share))).join(', ')})`;
    }
    probe.style.setProperty(property, value);
    const found = getComputedStyle(probe).getPropertyValue(property);
    probe.style.removeProperty(property);
    return found;
  };
  const PROPERTIES = { color: 'color', background: 'background-color', border: 'border-top-color', filter: 'filter' };
  const faults = [];
  for (const { row, selector, expect } of rows) {
    const element = document.querySelector(selector);
    if (element === null) {
      faults.push(`${row}: no ${selector}`);
      continue;
    }
    const style = getComputedStyle(element);
    for (const [key, value] of Object.entries(expect)) {
      const property = PROPERTIES[key];
      const [want, have] = [resolve(property, value), style.getPropertyValue(property)];
      if (want !== have) faults.push(`${row}: ${selector} ${property} ${have}, not ${value} (${want})`);
    }
  }
  probe.remove();
  return faults;
}

describe('the theme', () => {
  const harness = useHarness();

  // Each entry: the row of the table, where its element is, and the colours of the row; `hover`
  // points at the element first, `open` clicks something to show it.
  const PAGES = {
    home: [
      { row: 'document and workspace', selector: '.workspace', expect: { color: 'var(--app-text)', background: 'var(--v11_color_bg_tab)' } },
      { row: 'sidebar', selector: '.sidebar', expect: { border: 'var(--app-border)', background: 'var(--app-shell)' } },
      { row: 'page workspaces', selector: '.homePage', expect: { background: 'var(--v11_color_bg_3)' } },
      { row: 'titles', selector: '.homeIntro h1', expect: { color: 'var(--app-text)' } },
      { row: 'the active navigation entry', selector: '.sidebar nav button.active', expect: { color: 'var(--app-text)', background: 'var(--app-control-active)' } },
      { row: 'navigation entries', selector: '.sidebar nav button:not(.active)', expect: { color: 'var(--app-muted)' } },
      { row: 'eyebrows', selector: '.weekHeading', expect: { color: 'var(--app-muted)' } },
      { row: 'secondary texts', selector: '.modeHint', expect: { color: 'var(--app-muted)' } },
      { row: 'times', selector: '.todayList .recordTime', expect: { color: 'var(--app-muted)' } },
      { row: 'navigation hover', selector: '.sidebar nav button:not(.active)', hover: true, expect: { color: 'var(--app-text)', background: 'var(--app-control-active)' } },
      { row: 'cards and panels', selector: '.personalCenterCard', expect: { border: 'var(--app-border)', background: 'var(--app-surface)' } },
      { row: 'list rows (recent items)', selector: '.todayList .recordRow', expect: { border: 'var(--v11_color_divider_2)', background: 'var(--app-surface)' } },
      { row: 'raised panels (home workbench)', selector: '.modeCard', expect: { border: 'var(--app-border)', background: 'var(--app-surface-raised)' } },
      { row: 'raised panels (permission rows)', selector: '.permissionGuide', expect: { border: 'var(--app-border)', background: 'var(--app-surface-raised)' } },
      { row: 'kbd', selector: '.homeIntro .keycap', expect: { border: 'var(--app-border)', color: 'var(--app-text-secondary)', background: 'var(--app-surface-raised)' } },
      { row: 'the permission guide action', selector: '.permissionGuideAction', expect: { border: '#ffc26747', color: '#ffc267', background: '#ffffff0f' } },
      { row: 'the wordmark', selector: '.sidebar .wordmark', expect: { filter: 'invert(1) hue-rotate(180deg)' } },
      { row: 'hovered rows', selector: '.todayList .recordRow', hover: true, expect: { color: 'var(--app-text)', background: 'var(--app-hover)' } },
    ],
    history: [
      { row: 'list rows in the page list', selector: '.historyTimeline .recordRow', expect: { border: 'var(--v11_color_divider_2)', background: 'transparent' } },
      { row: 'ghost and icon buttons', selector: '.historyMore .toolbarIconButton', expect: { border: 'var(--app-border)', color: 'var(--app-text-secondary)', background: 'var(--app-control)' } },
      { row: 'hovered toolbar buttons', selector: '.historySearch .toolbarIconButton', hover: true, expect: { color: 'var(--app-text)', background: 'var(--app-hover)' } },
      { row: 'hovered rows of the page list', selector: '.historyTimeline .recordRow', hover: true, expect: { color: 'var(--app-text)', background: 'var(--v11_color_hover)' } },
      { row: 'drop-down menus', open: '.historyMore .toolbarIconButton', selector: '.historyMoreMenu', expect: { border: 'var(--app-border)', color: 'var(--app-text-secondary)', background: 'var(--app-surface-raised)' } },
      { row: 'hovered menu entries', selector: '.historyMoreMenu [role="menuitem"]:not(.danger)', hover: true, expect: { color: 'var(--app-text)', background: 'var(--app-hover)' } },
      { row: 'dangerous menu entries', selector: '.historyMoreMenu [role="menuitem"].danger', hover: true, expect: { color: 'var(--app-danger)' } },
      { row: 'search fields', open: '.historySearch .toolbarIconButton', selector: '.historySearch input', expect: { border: 'var(--app-border)', color: 'var(--app-text-secondary)', background: 'var(--app-surface-raised)' } },
    ],
    account: [
      { row: 'tab groups', selector: '.usagePage .segmentedTabs', expect: { background: 'var(--app-control)' } },
      { row: 'the active tab', selector: '.usagePage .segmentedTabs [aria-selected="true"]', expect: { color: 'var(--app-text)', background: 'var(--app-control-active)' } },
      { row: 'usage cards', selector: '.usageOverview', expect: { border: 'var(--app-border)', background: 'var(--app-surface-raised)' } },
      { row: 'usage figures', selector: '.usageCore dd', expect: { color: 'var(--app-text-secondary)' } },
      { row: 'usage labels', selector: '.usageRows dt', expect: { color: 'var(--app-muted)' } },
      { row: 'heat map level 1', selector: '.heatmapLegend .level1', expect: { background: 'mix(#ffb82e, 28%, var(--app-control))' } },
      { row: 'heat map level 2', selector: '.heatmapLegend .level2', expect: { background: 'mix(#ffb82e, 62%, var(--app-control))' } },
      { row: 'heat map level 3', selector: '.heatmapLegend .level3', expect: { background: '#ffb82e' } },
      { row: 'small monochrome icons', selector: '.usageRowIcon', expect: { filter: 'invert(1) hue-rotate(180deg)' } },
      { row: 'primary buttons', selector: '.pageTitleRow .primary', expect: { color: 'var(--v11_color_text_opposit)', background: 'var(--v11_color_main_2)' } },
      { row: 'the modal backdrop', open: '.pageTitleRow .primary', selector: '.dialogBackdrop', expect: { background: 'var(--app-mask)' } },
      { row: 'the toast', open: '.shareDialog .dialogButtons button:first-child', selector: '.toast', expect: { border: '#232426', color: '#f5f7fa', background: '#141517' } },
    ],
  };

  it('recolours one element of each row of the dark table with that row\'s colours', async () => {
    const page = await harness.open('index.html', { initScript: fakeShell, initArg: main('dark'), moreInit: [[syncPermissions]], ready: '.mainShell' });
    // Transitions end at once, so a hovered colour is read as it ends.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
    const faults = [];
    for (const [index, [name, rows]] of Object.entries(PAGES).entries()) {
      await page.locator('.sidebar nav button').nth(index).click();
      await page.waitForFunction((value) => document.querySelector('.mainShell')?.getAttribute('data-page') === value, name);
      await page.locator({ home: '.todayList .recordRow', history: '.historyTimeline .recordRow', account: '.heatmapLegend .level1' }[name]).first().waitFor();
      for (const entry of rows) {
        if (entry.open !== undefined) {
          await page.locator(entry.open).first().click();
          await page.locator(entry.selector).first().waitFor();
        }
        if (entry.hover) await page.locator(entry.selector).first().hover();
        else await page.mouse.move(0, 599);
        faults.push(...(await page.evaluate(readRows, [entry])));
      }
      await page.keyboard.press('Escape');
    }
    await page.close();

    const ask = await harness.open('index.html?askResult=1', {
      initScript: fakeShell,
      initArg: { label: 'ask-result', answers: { get_settings: { uiLanguage: 'en', theme: 'dark' }, get_ask_result: { transcript: 'what is it?', answer: 'an answer' } } },
      ready: '.askAnswerText',
    });
    await ask.waitForFunction(() => document.documentElement.classList.contains('dark'));
    faults.push(
      ...(await ask.evaluate(readRows, [
        { row: 'the ask-result window frame', selector: '.askResultWindow', expect: { border: 'var(--app-border)', background: 'var(--app-shell)' } },
        { row: 'cards and panels (the ask answer card)', selector: '.askAnswerCard', expect: { border: 'var(--app-border)', background: 'var(--app-surface)' } },
        { row: 'the ask answer', selector: '.askAnswerText', expect: { color: 'var(--app-text)' } },
      ])),
    );
    await ask.close();
    assert.deepEqual(faults, []);
  });

  it('sets the figure, name and key cap stacks, and keeps room for the custom title bar', async () => {
    const page = await harness.open('index.html', { initScript: fakeShell, initArg: main('light'), ready: '.mainShell' });
    const family = (selector) => page.locator(selector).first().evaluate((element) => getComputedStyle(element).fontFamily.replace(/"/g, ''));
    await page.locator('.modeCard .keycap').first().waitFor();
    assert.equal(await family('.homeIntro .keycap'), 'Menlo, Monaco, Consolas, monospace');
    assert.equal(await family('.modeCard .keycap'), 'PingFang SC, HarmonyOS Sans SC, Noto Sans SC, -apple-system, BlinkMacSystemFont, sans-serif');
    assert.match(await family('.personalCenterCard .displayName'), /^PingFang SC\b/);
    await page.locator('.sidebar nav button').nth(2).click();
    await page.locator('.usageCore dd').first().waitFor();
    for (const selector of ['.usageWeeklyFigure', '.usageRows dd', '.usageCore dd']) assert.equal(await family(selector), 'Gilroy, Inter, SF Pro Display, sans-serif', selector);
    const room = await page.evaluate(() => {
      document.documentElement.classList.add('windowsCustomTitlebarRoot');
      const style = getComputedStyle(document.querySelector('.workspace'));
      return [style.paddingTop, style.paddingBottom];
    });
    assert.deepEqual(room, ['46px', '8px']);
    await page.close();

    const onboarding = await harness.open('index.html', {
      initScript: fakeShell,
      initArg: main('light', { has_local_history: false }),
      moreInit: [[() => localStorage.clear()]],
      ready: '.firstRunOnboarding',
    });
    const header = await onboarding.evaluate(() => {
      document.documentElement.classList.add('windowsCustomTitlebarRoot');
      return getComputedStyle(document.querySelector('.onboardingDragRegion')).marginRight;
    });
    assert.equal(header, '168px');
    await onboarding.close();
  });
});
