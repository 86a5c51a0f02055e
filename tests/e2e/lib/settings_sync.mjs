// Every window of a running velmora, and a theme switch made in the settings window's own page:
// when each other window adopted it, on the clock all pages share (time origin + now).

export const WINDOWS = {
  main: 'index.html',
  settings: 'index.html?settingsWindow=1',
  recorder: 'index.html?overlay=1',
  'ask-result': 'index.html?askResult=1',
  'island-notice': 'index.html?islandNotice=1',
  'hot-word-toast': 'index.html?hotWordToast=1',
  'language-picker': 'index.html?languagePicker=1',
};

// The windows whose look follows the stored theme at once.
export const THEMED = ['main', 'recorder', 'ask-result', 'island-notice'];

export async function windowPages(app) {
  const pages = {};
  for (const [label, address] of Object.entries(WINDOWS)) {
    const url = `velmora://localhost/${address}`;
    pages[label] = await app.page((candidate) => candidate === url);
    await pages[label].waitForFunction(() => window.__velmora !== undefined && document.querySelector('[data-role]'), null, { polling: 100 });
  }
  await pages.settings.waitForFunction(() => document.querySelector('.settingsWindow input[name="theme"]') !== null, null, { polling: 100 });
  return pages;
}

// Each page notes when "settings:changed" reached it and when its root took the theme.
export async function watch(pages) {
  await Promise.all(
    Object.values(pages).map((page) =>
      page.evaluate(() => {
        if (window.__settingsWatch !== undefined) return;
        const clock = () => performance.timeOrigin + performance.now();
        const watch = { events: [], themes: [] };
        window.__settingsWatch = watch;
        window.__velmora.listen('settings:changed', (message) => watch.events.push({ at: clock(), theme: message.payload?.theme }));
        new MutationObserver(() => watch.themes.push({ at: clock(), theme: document.documentElement.dataset.theme })).observe(document.documentElement, {
          attributes: true,
          attributeFilter: ['data-theme'],
        });
      }),
    ),
  );
}

// Clicks a theme radio in the settings page; answers the click's time.
export function chooseTheme(settingsPage, theme) {
  return settingsPage.evaluate((value) => {
    const radio = document.querySelector(`.settingsWindow input[name="theme"][value="${value}"]`);
    const at = performance.timeOrigin + performance.now();
    radio.click();
    return at;
  }, theme);
}

export function seen(page) {
  return page.evaluate(() => window.__settingsWatch);
}

export async function until(check, ms = 15_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('condition not reached in time');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The microphone test in the settings page: opens its dialog (once), presses record and answers
// how long the press took to reach "recording", on the page's clock.
export async function recordMicTest(settingsPage) {
  return settingsPage.evaluate(async () => {
    const waitFor = (check, ms = 15_000) =>
      new Promise((resolve, reject) => {
        const started = performance.now();
        const poll = () => {
          const value = check();
          if (value) resolve(value);
          else if (performance.now() - started > ms) reject(new Error(`micTest: ${document.querySelector('.micTest')?.textContent ?? 'no panel'}`));
          else setTimeout(poll, 5);
        };
        poll();
      });
    // The test button waits for the microphone list.
    if (document.querySelector('.micTestDialog') === null) {
      (await waitFor(() => {
        const button = document.querySelector('.micTestButton');
        return button !== null && !button.disabled ? button : null;
      })).click();
    }
    const record = await waitFor(() => {
      const button = document.querySelector('.micTestRecord, .micTestAgain');
      return button !== null && !button.disabled ? button : null;
    });
    const panel = () => document.querySelector('.micTest');
    const pressed = performance.now();
    const recording = new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (panel()?.dataset.phase === 'recording') {
          observer.disconnect();
          resolve(performance.now());
        }
      });
      observer.observe(document.querySelector('.micTestDialog'), { attributes: true, subtree: true, attributeFilter: ['data-phase'] });
    });
    record.click();
    const reached = await Promise.race([recording, waitFor(() => panel()?.dataset.phase === 'idle' && panel()?.querySelector('[role="alert"]') !== null, 20_000).then(() => null)]);
    if (reached === null) throw new Error(`micTest: ${panel()?.textContent}`);
    return reached - pressed;
  });
}

// Stops the take and answers the played-back file's bytes as Base64.
export async function stopMicTest(settingsPage) {
  return settingsPage.evaluate(async () => {
    document.querySelector('.micTestRecord').click();
    const started = performance.now();
    while (document.querySelector('.micTest audio') === null) {
      if (performance.now() - started > 15_000) throw new Error(`micTest: ${document.querySelector('.micTest')?.textContent}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const bytes = new Uint8Array(await (await fetch(document.querySelector('.micTest audio').src)).arrayBuffer());
    let text = '';
    for (const byte of bytes) text += String.fromCharCode(byte);
    return btoa(text);
  });
}
