// The interface's images. Each is a file of its own in the asset set; the pages name them by
// these URLs, and the style layer finds them as custom properties on the document root.
import icon from './orvane-velmora-icon.png';
import wordmark from './orvane-velmora-wordmark.png';
import wordmarkWhite from './orvane-velmora-wordmark-white@3x.png';
import wallpaper from './wallpaper.png';
import hotwordTxt from './hotword-txt.svg';
// The usage figures' marks (time, speed, uses), drawn dark: the page inverts them in the dark
// theme as its other small monochrome marks, the share card draws them on its white panel.
import usageDuration from './usage-duration.svg';
import usageSpeed from './usage-speed.svg';
import usageCount from './usage-count.svg';

export const IMAGES = { icon, wordmark, wordmarkWhite, wallpaper, hotwordTxt, usageDuration, usageSpeed, usageCount } as const;

// Each mark at the size it is drawn, on the page and on the share card.
export const USAGE_ICONS = {
  duration: { url: usageDuration, width: 20, height: 20 },
  speed: { url: usageSpeed, width: 11, height: 14 },
  count: { url: usageCount, width: 11, height: 15 },
} as const;

export function exposeImagesToStyles(root: HTMLElement = document.documentElement): void {
  root.style.setProperty('--app-image-icon', `url("${icon}")`);
  root.style.setProperty('--app-image-wordmark', `url("${wordmark}")`);
  root.style.setProperty('--app-image-wordmark-white', `url("${wordmarkWhite}")`);
  root.style.setProperty('--app-image-wallpaper', `url("${wallpaper}")`);
  root.style.setProperty('--app-image-hotword-txt', `url("${hotwordTxt}")`);
}
