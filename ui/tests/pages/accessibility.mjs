// What an outside accessibility checker finds on a page: axe-core, put into the page as it
// stands, over a page of the built interface in Chromium (the page tests) or of the program
// itself (the end-to-end tests). Not a test file itself.
import { createRequire } from 'node:module';

// The findings on the page as it stands: { blocking, given, other }, each a list of "rule (impact): what, at which element" lines.
// blocking holds the serious and critical findings, other the minor and moderate ones; given
// the serious ones that the product's own fixed look and labels make, kept apart so that any
// other finding fails: the texts whose colour and ground the product's look fixes, each on the
// element it fixes them for and no fainter than it is drawn (GIVEN_CONTRAST), and the accessible
// labels that the mode cards, the shortcut fields and the recorder's copy pill are given in place
// of their visible text.
const axeSource = createRequire(import.meta.url)('axe-core').source;
const GIVEN_CONTRAST = [
  // The dangerous entries of a menu in the danger colour, on the menus of the light and the dark theme.
  { element: '[role="menuitem"].danger', text: '#ff3650', ground: '#f4f5f7', ratio: 3.26 },
  { element: '[role="menuitem"].danger', text: '#f54960', ground: '#232324', ratio: 4.48 },
  // A failed recording's pill in its severity's colour.
  { element: '.recorderPill.failed *', text: '#ff3650', ground: '#ffffff', ratio: 3.56 },
  // A record's time in the muted colour, on a row of the dark theme under the pointer.
  { element: '.recordTime', text: '#969799', ground: '#2f3135', ratio: 4.45 },
];
const GIVEN_LABELS = /class="[^"]*\b(modeCard|hotkeyShortcut|recorderPill copy)\b/;
// Whether a contrast finding is one of the given pairs, on its element and at its ratio or above.
async function givenContrast(page, node, colours) {
  const pairs = GIVEN_CONTRAST.filter(({ text, ground, ratio }) => colours.fgColor === text && colours.bgColor === ground && colours.contrastRatio >= ratio);
  if (pairs.length === 0 || node.target.length !== 1) return false;
  return page.evaluate(([target, selectors]) => selectors.some((selector) => document.querySelector(target)?.matches(selector) === true), [node.target[0], pairs.map((pair) => pair.element)]);
}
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
        (violation.id === 'color-contrast' && colours !== undefined && (await givenContrast(page, node, colours))) ||
        (violation.id === 'label-content-name-mismatch' && GIVEN_LABELS.test(node.html));
      if (!['serious', 'critical'].includes(violation.impact)) found.other.push(line);
      else found[given ? 'given' : 'blocking'].push(line);
    }
  }
  return found;
}
