// Draws the interface's raster images from their SVG sources in assets-src/ with Debian's
// Chromium, at the sizes the asset set names, into src/assets/. Run by hand after changing a
// source (node scripts/render-images.mjs); the PNG files are kept in the tree.

import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const IMAGES = [
  ['orvane-velmora-icon.svg', 'orvane-velmora-icon.png', 106, 106],
  ['orvane-velmora-wordmark.svg', 'orvane-velmora-wordmark.png', 278, 76],
  ['orvane-velmora-wordmark-white.svg', 'orvane-velmora-wordmark-white@3x.png', 271, 54],
  ['wallpaper.svg', 'wallpaper.png', 92, 56],
];

const profile = await mkdtemp(path.join(tmpdir(), 'velmora-render-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
});
try {
  const page = await context.newPage();
  for (const [source, target, width, height] of IMAGES) {
    const svg = await readFile(path.join(uiDir, 'assets-src', source), 'utf8');
    await page.setViewportSize({ width, height });
    await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
    const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width, height } });
    await writeFile(path.join(uiDir, 'src', 'assets', target), png);
    console.log(`${target} ${width}x${height} ${png.length} bytes`);
  }
} finally {
  await context.close();
  await rm(profile, { recursive: true, force: true });
}
