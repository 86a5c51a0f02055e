// Debian's Chromium for the page tests, headless with a fresh profile of its
// own (Playwright makes and removes it); nothing is downloaded. Its own
// temporary folder is short (see socket_temp_folder.mjs) and goes with it.

import { chromium } from 'playwright-core';
import { socketTempFolder } from '../../support/socket_temp_folder.mjs';

export async function launchChromium() {
  const temp = socketTempFolder('chromium');
  try {
    const browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
      env: { ...process.env, TMPDIR: temp.path },
    });
    browser.once('disconnected', () => temp.remove());
    return browser;
  } catch (error) {
    temp.remove();
    throw error;
  }
}
