// The interface's images. Each is a file of its own in the asset set; the pages name them by
// these URLs, and the style layer finds them as custom properties on the document root.
import icon from './orvane-velmora-icon.png';
import wordmark from './orvane-velmora-wordmark.png';
import wordmarkWhite from './orvane-velmora-wordmark-white@3x.png';
import wallpaper from './wallpaper.png';
import hotwordTxt from './hotword-txt.svg';

export const IMAGES = { icon, wordmark, wordmarkWhite, wallpaper, hotwordTxt } as const;

export function exposeImagesToStyles(root: HTMLElement = document.documentElement): void {
  root.style.setProperty('--app-image-icon', `url("${icon}")`);
  root.style.setProperty('--app-image-wordmark', `url("${wordmark}")`);
  root.style.setProperty('--app-image-wordmark-white', `url("${wordmarkWhite}")`);
  root.style.setProperty('--app-image-wallpaper', `url("${wallpaper}")`);
  root.style.setProperty('--app-image-hotword-txt', `url("${hotwordTxt}")`);
}
