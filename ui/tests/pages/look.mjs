// The page walk of the look checks, shared by the page tests that bring a window to a state:
// run in the page with page.evaluate(walkControls, { figures, fit }). Not a test file itself.

// Page-side: the controls the walk looks at, each with what it found wrong. A control counts as
// drawn by the browser when its background colour and image, border styles and widths and its
// native appearance all equal those of the same element (tag, type, disabled) in an empty
// document of the same colour scheme. figures: [selector, width, height] of the drawn sizes,
// each a number, a [least, most] range or null (any). fit: also report texts that run out of
// their box (scroll size over client size). Always: keycaps, menu entries, button labels and
// notice titles broken over two lines, texts all but invisible on their ground (a
// contrast ratio under 1.5, the dark text of one theme left on the other's ground), marks of a
// state (the current step or page, the heat map's days) under 3:1 against their ground, and
// symbols that no font draws.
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
    // A page scrolls down, never sideways: a scroller wider than its box cut its rows off.
    for (const element of [document.documentElement, ...document.body.querySelectorAll('*')]) {
      if (!shown(element) && element !== document.documentElement) continue;
      const style = getComputedStyle(element);
      const sideways = /auto|scroll/.test(style.overflowX) || (element === document.documentElement && style.overflowX === 'visible');
      if (sideways && element.scrollWidth > element.clientWidth + 1) faults.push(`${name(element)}: scrolls sideways, ${element.scrollWidth} px in ${element.clientWidth} px`);
    }
    // A field's placeholder is read whole: it fits the field's text box in the field's font.
    const measure = document.createElement('canvas').getContext('2d');
    for (const field of document.querySelectorAll('input[placeholder]:not([type="range"]):not([type="file"]), textarea[placeholder]')) {
      if (!shown(field) || field.value !== '' || field.tagName === 'TEXTAREA') continue;
      const style = getComputedStyle(field);
      measure.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const width = measure.measureText(field.placeholder).width;
      if (width > room + 1) faults.push(`${name(field)}: its placeholder ${Math.ceil(width)} px in ${Math.floor(room)} px`);
    }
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
  // Colours as computed: "rgb(r, g, b)", "rgba(r, g, b, a)", or "color(srgb r g b / a)" with
  // channels of 0 to 1 for a mixed colour. The ground is the first opaque enough background up
  // the tree; a picture or gradient there leaves the text unjudged.
  const rgba = (text) => {
    const parts = text.match(/-?[\d.]+(e-?\d+)?/g)?.map(Number) ?? [0, 0, 0, 0];
    const alpha = parts.length > 3 ? parts[3] : 1;
    if (text.startsWith('oklab(')) {
      // Oklab to linear sRGB, then back to 0..255 with the sRGB curve.
      const [l, m, s] = [
        parts[0] + 0.3963377774 * parts[1] + 0.2158037573 * parts[2],
        parts[0] - 0.1055613458 * parts[1] - 0.0638541728 * parts[2],
        parts[0] - 0.0894841775 * parts[1] - 1.291485548 * parts[2],
      ].map((value) => value ** 3);
      const linear = [
        4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
        -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
        -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s,
      ];
      const [r, g, b] = linear.map((c) => 255 * (c <= 0.0031308 ? 12.92 * c : 1.055 * Math.max(c, 0) ** (1 / 2.4) - 0.055));
      return { r, g, b, a: alpha };
    }
    const scale = text.startsWith('color(') ? 255 : 1;
    return { r: parts[0] * scale, g: parts[1] * scale, b: parts[2] * scale, a: alpha };
  };
  const luminance = ({ r, g, b }) => {
    const channel = (value) => {
      const c = value / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  };
  const ground = (element) => {
    for (let at = element; at !== null; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (style.backgroundImage !== 'none') return null;
      const colour = rgba(style.backgroundColor);
      if (colour.a >= 0.5) return colour;
    }
    return null;
  };
  for (const element of document.body.querySelectorAll('*')) {
    const own = [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim() !== '');
    if (!own || !shown(element) || element.closest(':disabled, [aria-disabled="true"]') !== null) continue;
    const text = rgba(getComputedStyle(element).color);
    const behind = ground(element);
    if (text.a < 0.5 || behind === null) continue;
    const [light, dark] = [luminance(text), luminance(behind)].sort((x, y) => y - x);
    const ratio = (light + 0.05) / (dark + 0.05);
    if (ratio < 1.5) faults.push(`${name(element)}: text ${getComputedStyle(element).color} on rgb(${[behind.r, behind.g, behind.b].map(Math.round).join(', ')})`);
  }
  // A keycap, a menu entry, a button's label and a notice's title read on one line: a run of
  // their text that the box breaks onto a second line ("Right / Alt") fails, in any language.
  // The label is the text of the control itself and of its inline parts; a block inside a
  // button (a card's sample text, a link's description) is the card's content, free to wrap.
  const labelPart = (element, control) => {
    for (let at = element; at !== control; at = at.parentElement) if (!getComputedStyle(at).display.startsWith('inline')) return false;
    return true;
  };
  const range = document.createRange();
  const lineCount = (node) => {
    range.selectNodeContents(node);
    const tops = [];
    for (const rect of range.getClientRects()) {
      if (rect.width < 1) continue;
      if (!tops.some((top) => Math.abs(top - rect.top) < rect.height / 2)) tops.push(rect.top);
    }
    return tops.length;
  };
  for (const element of document.querySelectorAll('kbd, [role="menuitem"], button, [role="button"], .islandUpdateText > strong')) {
    if (!shown(element)) continue;
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
      if (node.textContent.trim() === '' || !shown(node.parentElement) || !labelPart(node.parentElement, element)) continue;
      const lines = lineCount(node);
      if (lines > 1) {
        faults.push(`${name(element)}: "${node.textContent.trim().slice(0, 24)}" takes ${lines} lines`);
        break;
      }
    }
  }
  // A settings row's title, description and status break only when they are longer than the
  // whole row: broken while the row had room for them on one line, they were squeezed by the
  // row's control ("Software / update").
  for (const element of document.querySelectorAll('.settingsRowText > span, .settingsRowControl > span, .microphoneCheck > span')) {
    const row = element.closest('.settingsRow');
    if (!shown(element) || row === null) continue;
    const rowStyle = getComputedStyle(row);
    const room = row.clientWidth - parseFloat(rowStyle.paddingLeft) - parseFloat(rowStyle.paddingRight);
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
      if (node.textContent.trim() === '' || lineCount(node) < 2) continue;
      range.selectNodeContents(node);
      const length = [...range.getClientRects()].reduce((sum, rect) => sum + rect.width, 0);
      if (length <= room) faults.push(`${name(element)}: "${node.textContent.trim().slice(0, 24)}" takes ${lineCount(node)} lines in a row of ${Math.floor(room)} px`);
    }
  }
  // Two texts side by side with nothing between them read as one ("100%Translation").
  const hasOwnText = (element) => [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim() !== '');
  for (const element of document.body.querySelectorAll('*')) {
    const next = element.nextElementSibling;
    // A single glyph beside another is a piece of one word (a counter's digits).
    if (next === null || !hasOwnText(element) || !hasOwnText(next) || !shown(element) || !shown(next)) continue;
    if (element.textContent.trim().length < 2 || next.textContent.trim().length < 2) continue;
    if (element.nextSibling !== next && element.nextSibling?.textContent.trim() === '' && /\s/.test(element.nextSibling.textContent)) continue;
    const [left, right] = [element.getBoundingClientRect(), next.getBoundingClientRect()];
    const sameLine = Math.min(left.bottom, right.bottom) - Math.max(left.top, right.top) > Math.min(left.height, right.height) / 2;
    if (sameLine && right.left >= left.left && right.left - left.right < 1.5) faults.push(`${name(element)}: runs into ${name(next)}`);
  }
  // Key caps side by side are told apart by the room between them: 2 px reads as one key.
  for (const key of document.querySelectorAll('kbd')) {
    const next = key.nextElementSibling;
    if (next?.tagName !== 'KBD' || !shown(key) || !shown(next)) continue;
    const [left, right] = [key.getBoundingClientRect(), next.getBoundingClientRect()];
    if (Math.abs(left.top - right.top) < left.height / 2 && right.left - left.right < 3.5) faults.push(`${name(key)}: ${(right.left - left.right).toFixed(1)} px from ${name(next)}`);
  }
  // A dialog or a card holds what it shows: nothing of it sticks out past its edges (a long name
  // once widened the sidebar's personal card's column past the card).
  for (const dialog of document.querySelectorAll('[role="dialog"], .personalCenterCard')) {
    if (!shown(dialog)) continue;
    const edge = dialog.getBoundingClientRect();
    // A part inside a box that clips it (a sliding name) is cut there, not past the edge.
    const clipped = (part) => {
      for (let at = part.parentElement; at !== null && at !== dialog; at = at.parentElement) if (getComputedStyle(at).overflowX !== 'visible') return true;
      return false;
    };
    for (const part of dialog.querySelectorAll('*')) {
      if (!shown(part) || clipped(part)) continue;
      const box = part.getBoundingClientRect();
      if (box.left < edge.left - 0.5 || box.right > edge.right + 0.5) faults.push(`${name(part)}: ${Math.round(box.width)} px wide, past the edge of ${name(dialog)}`);
    }
  }
  // A status that shows no text draws something else (a spinner, a ring): an empty one tells the
  // user nothing is happening.
  const draws = (element) => {
    const style = getComputedStyle(element);
    const border = ['Top', 'Right', 'Bottom', 'Left'].some((side) => style[`border${side}Style`] !== 'none' && parseFloat(style[`border${side}Width`]) > 0 && rgba(style[`border${side}Color`]).a > 0);
    return rgba(style.backgroundColor).a > 0 || style.backgroundImage !== 'none' || border || ['IMG', 'svg', 'CANVAS'].includes(element.tagName);
  };
  for (const status of document.querySelectorAll('[role="status"], [role="progressbar"]')) {
    // Judged even at no size: an empty status collapses to nothing.
    const hidden = [];
    for (let at = status; at !== null; at = at.parentElement) hidden.push(getComputedStyle(at));
    if (hidden.some((style) => style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) || status.textContent.trim() !== '') continue;
    if (![status, ...status.querySelectorAll('*')].some((part) => shown(part) && draws(part))) faults.push(`${name(status)}: a status that draws nothing`);
  }
  // A drawn part of a control (a switch's knob, a check mark's box) in all but the colour of the
  // ground under it is not seen at all.
  for (const control of controls) {
    for (const part of control.querySelectorAll('*')) {
      const box = part.getBoundingClientRect();
      if (box.width < 4 || box.height < 4 || part.textContent.trim() !== '' || !shown(part)) continue;
      const style = getComputedStyle(part);
      const colour = rgba(style.backgroundColor);
      if (style.backgroundImage !== 'none' || colour.a < 0.5) continue;
      const behind = ground(part.parentElement);
      if (behind === null) continue;
      const [light, dark] = [luminance(colour), luminance(behind)].sort((x, y) => y - x);
      if ((light + 0.05) / (dark + 0.05) < 1.15) faults.push(`${name(control)}: its ${part.className || part.tagName.toLowerCase()} ${style.backgroundColor} on rgb(${[behind.r, behind.g, behind.b].map(Math.round).join(', ')})`);
    }
  }
  // Marks without text that tell a state (the current step or page, a day's use, a card style):
  // what each one draws (its fill over the ground, its edge, the bar of a ::before or ::after)
  // stands out at least 3:1 from the ground next to it, and the current mark of a row differs
  // from the others by its size or by 3:1. A card's outline, which tells no state, is only seen:
  // at least 1.4:1 against the ground.
  const mix = (top, under) => ({ r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a), b: top.b * top.a + under.b * (1 - top.a), a: 1 });
  const contrast = (one, two) => {
    const [light, dark] = [luminance(one), luminance(two)].sort((x, y) => y - x);
    return (light + 0.05) / (dark + 0.05);
  };
  const showing = (element) => {
    const behind = ground(element.parentElement);
    if (behind === null) return null;
    const style = getComputedStyle(element);
    const fill = mix(rgba(style.backgroundColor), behind);
    const drawn = [fill];
    for (const side of ['Top', 'Right', 'Bottom', 'Left']) {
      if (style[`border${side}Style`] !== 'none' && parseFloat(style[`border${side}Width`]) >= 1) drawn.push(mix(rgba(style[`border${side}Color`]), behind));
    }
    const pieces = ['::before', '::after'].map((pseudo) => getComputedStyle(element, pseudo)).filter((piece) => piece.content !== 'none' && parseFloat(piece.width) >= 2 && parseFloat(piece.height) >= 2);
    const marks = pieces.map((piece) => contrast(mix(rgba(piece.backgroundColor), fill), fill));
    return { behind, fill, best: Math.max(...drawn.map((colour) => contrast(colour, behind)), ...marks) };
  };
  const colourText = ({ r, g, b }) => `rgb(${[r, g, b].map(Math.round).join(', ')})`;
  const MARKS = ['.onboardingDot', '.heatmapDay', '.shareDots button', '.sidebar nav button.active', '.settingsTab.active'];
  for (const element of document.querySelectorAll(MARKS.join(', '))) {
    if (!shown(element)) continue;
    const seen = showing(element);
    if (seen !== null && seen.best < 3) faults.push(`${name(element)}: a state mark at ${seen.best.toFixed(2)}:1 on ${colourText(seen.behind)}`);
  }
  for (const [row, mark, current] of [
    ['.onboardingDots', '.onboardingDot', '.active'],
    ['.shareDots', 'button', '[aria-pressed="true"]'],
  ]) {
    for (const group of document.querySelectorAll(row)) {
      const marks = [...group.querySelectorAll(mark)].filter(shown);
      const chosen = marks.find((element) => element.matches(current));
      if (chosen === undefined) continue;
      const [box, seen] = [chosen.getBoundingClientRect(), showing(chosen)];
      for (const other of marks.filter((element) => element !== chosen)) {
        const [otherBox, otherSeen] = [other.getBoundingClientRect(), showing(other)];
        const sized = Math.abs(box.width - otherBox.width) >= 4 || Math.abs(box.height - otherBox.height) >= 4;
        if (!sized && (seen === null || otherSeen === null || contrast(seen.fill, otherSeen.fill) < 3)) faults.push(`${name(chosen)}: the current mark looks like ${name(other)}`);
      }
    }
  }
  for (const card of document.querySelectorAll('.settingsCard')) {
    if (!shown(card)) continue;
    const seen = showing(card);
    if (seen !== null && seen.best < 1.4) faults.push(`${name(card)}: a card's outline at ${seen.best.toFixed(2)}:1 on ${colourText(seen.behind)}`);
  }
  // Symbols no font of the machine has: the engine draws its missing-glyph box for them, the same
  // box it draws for a code point that no font has.
  const canvas = document.createElement('canvas');
  canvas.width = 48;
  canvas.height = 48;
  const pen = canvas.getContext('2d', { willReadFrequently: true });
  const drawn = (text, font) => {
    pen.clearRect(0, 0, 48, 48);
    pen.font = font;
    pen.fillText(text, 4, 36);
    return pen.getImageData(0, 0, 48, 48).data.join();
  };
  const missing = new Map();
  for (const element of document.body.querySelectorAll('*')) {
    if (!shown(element)) continue;
    const own = [...element.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent).join('');
    const symbols = new Set(own.match(/\p{S}/gu) ?? []);
    if (symbols.size === 0) continue;
    const style = getComputedStyle(element);
    const font = `${style.fontStyle} ${style.fontWeight} 24px ${style.fontFamily}`;
    if (!missing.has(font)) missing.set(font, drawn('\u{10FFFD}', font));
    for (const symbol of symbols) {
      if (drawn(symbol, font) === missing.get(font)) faults.push(`${name(element)}: no font draws "${symbol}"`);
    }
  }
  for (const frame of frames.values()) frame.remove();
  return faults;
}
