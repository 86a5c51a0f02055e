// The page walk of the look checks, shared by the page tests that bring a window to a state:
// run in the page with page.evaluate(walkControls, { figures, fit }). Not a test file itself.

// Page-side: the controls the walk looks at, each with what it found wrong. A control counts as
// drawn by the browser when its background colour and image, border styles and widths and its
// native appearance all equal those of the same element (tag, type, disabled) in an empty
// document of the same colour scheme. figures: [selector, width, height] of the drawn sizes,
// each a number, a [least, most] range or null (any). fit: also report texts that run out of
// their box (scroll size over client size).
export function walkControls({ figures, fit }) {
  const frames = new Map();
  const blankDocument = (scheme) => {
    if (!frames.has(scheme)) {
      const frame = document.createElement('iframe');
      frame.style.cssText = 'position:fixed;left:-10000px;top:0;width:300px;height:300px;border:0;visibility:hidden';
      document.documentElement.append(frame);
      frame.contentDocument.documentElement.style.colorScheme = scheme;
      frames.set(scheme, frame);
    }
    return frames.get(scheme).contentDocument;
  };
  const KEYS = [
    'backgroundColor',
    'backgroundImage',
    'appearance',
    ...['Top', 'Right', 'Bottom', 'Left'].flatMap((side) => [`border${side}Style`, `border${side}Width`]),
  ];
  const look = (style) => KEYS.map((key) => style[key]).join('|');
  const browserLook = (element, scheme) => {
    const blank = blankDocument(scheme);
    const twin = blank.createElement(element.tagName);
    if (element.hasAttribute('type')) twin.setAttribute('type', element.getAttribute('type'));
    if (element.hasAttribute('disabled')) twin.setAttribute('disabled', '');
    if (element.tagName === 'BUTTON' || element.tagName === 'SELECT') twin.textContent = 'x';
    blank.body.append(twin);
    const value = look(blank.defaultView.getComputedStyle(twin));
    twin.remove();
    return value;
  };
  const shown = (element) => {
    const box = element.getBoundingClientRect();
    if (box.width <= 1 || box.height <= 1) return false;
    for (let at = element; at !== null; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
    }
    return true;
  };
  const name = (element) => {
    const classes = [...element.classList].slice(0, 2).map((entry) => `.${entry}`).join('');
    const type = element.getAttribute('type') ? `[type=${element.getAttribute('type')}]` : '';
    const text = (element.getAttribute('aria-label') ?? element.textContent ?? element.getAttribute('placeholder') ?? '').trim().slice(0, 24);
    const parent = element.parentElement?.classList[0];
    return `${parent ? `.${parent} > ` : ''}${element.tagName.toLowerCase()}${type}${classes} "${text}"`;
  };
  const faults = [];
  const controls = [...document.querySelectorAll('button, input, select, textarea, [role="button"]')].filter(shown);
  for (const element of controls) {
    const style = getComputedStyle(element);
    if (look(style) === browserLook(element, style.colorScheme.includes('dark') ? 'dark' : 'light')) faults.push(`${name(element)}: the browser's look`);
  }
  for (const [selector, width, height] of figures) {
    for (const element of document.querySelectorAll(selector)) {
      if (!shown(element)) continue;
      const box = element.getBoundingClientRect();
      const off = (value, figure) =>
        figure !== null && (Array.isArray(figure) ? value < figure[0] - 0.5 || value > figure[1] + 0.5 : Math.abs(value - figure) > 0.5);
      if (off(box.width, width)) faults.push(`${name(element)}: ${box.width} wide, not ${width}`);
      if (off(box.height, height)) faults.push(`${name(element)}: ${box.height} high, not ${height}`);
    }
  }
  if (fit) {
    // A label is an element with text of its own; a scroller or an ellipsis is meant to hold more.
    for (const element of document.body.querySelectorAll('*')) {
      const own = [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim() !== '');
      if (!own || !shown(element)) continue;
      const style = getComputedStyle(element);
      if (style.textOverflow === 'ellipsis' || /auto|scroll/.test(style.overflowX + style.overflowY)) continue;
      if (element.scrollWidth > element.clientWidth + 1 && element.clientWidth > 0) faults.push(`${name(element)}: text ${element.scrollWidth} px in ${element.clientWidth} px`);
      const box = element.getBoundingClientRect();
      if (box.right > innerWidth + 0.5 || box.bottom > innerHeight + 0.5) {
        const clipped = [...document.querySelectorAll('*')].every((at) => !at.contains(element) || !/auto|scroll/.test(getComputedStyle(at).overflowY));
        if (clipped) faults.push(`${name(element)}: outside the window`);
      }
    }
  }
  for (const frame of frames.values()) frame.remove();
  return faults;
}
