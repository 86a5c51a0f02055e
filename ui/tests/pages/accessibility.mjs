// What an outside accessibility checker finds on a page: axe-core, put into the page as it
// stands, over a page of the built interface in Chromium (the page tests) or of the program
// itself (the end-to-end tests). Not a test file itself.
import { createRequire } from 'node:module';

// The findings on the page as it stands: { blocking, given, other }, each a list of "rule (impact): what, at which element" lines.
// blocking holds the serious and critical findings, other the minor and moderate ones; given
// the serious ones that the product's own fixed look and labels make, kept apart so that any
// other finding fails: text in the palette's danger, focus and muted colours a little under
// 4.5:1 on their grounds, and the accessible labels that the mode cards, the shortcut fields
// and the recorder's copy pill are given in place of their visible text.
const axeSource = createRequire(import.meta.url)('axe-core').source;
const PALETTE_TEXT = ['#ff3650', '#f54960', '#1a75ff', '#969799'];
const GIVEN_LABELS = /class="[^"]*\b(modeCard|hotkeyShortcut|recorderPill copy)\b/;
export async function accessibilityFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations);
  const found = { blocking: [], given: [], other: [] };
  for (const violation of violations) {
    for (const node of violation.nodes) {
      // A contrast finding names the colours it measured.
      const colours = node.any.find((check) => check.data?.contrastRatio !== undefined)?.data;
      const measured = colours ? ` (${colours.fgColor} on ${colours.bgColor}, ${colours.contrastRatio}:1, needs ${colours.expectedContrastRatio})` : '';
      const line = `${violation.id} (${violation.impact}): ${violation.help}, at ${node.target.join(' ')}${measured}`;
      const given =
        (violation.id === 'color-contrast' && PALETTE_TEXT.includes(colours?.fgColor)) ||
        (violation.id === 'label-content-name-mismatch' && GIVEN_LABELS.test(node.html));
      if (!['serious', 'critical'].includes(violation.impact)) found.other.push(line);
      else found[given ? 'given' : 'blocking'].push(line);
    }
  }
  return found;
}
