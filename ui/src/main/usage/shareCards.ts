// The four usage share cards drawn on a canvas at twice their logical size, and the frame with
// the identity row that saved and copied images get (984 × 778 pixels).
import wordmarkUrl from '../../assets/orvane-velmora-wordmark.png';
import { fill } from '../../text/say.ts';
import whiteWordmarkUrl from '../../assets/orvane-velmora-wordmark-white@3x.png';
import { USAGE_ICONS } from '../../assets/images.ts';

export type CardName = 'speed' | 'streak' | 'companion' | 'highlights';
export const CARD_ORDER: CardName[] = ['speed', 'streak', 'companion', 'highlights'];

export interface ShareData {
  activeDays: number;
  averageSpeed: number;
  durationLabel: string;
  heatmapLevels: number[][];
  language: string;
  longestStreak: number;
  monthCoverage: number;
  recordCount: number;
  speedImprovement: number;
  totalCharacters: number;
  weeklyCharacters: number;
  dictateCharacters: number;
  translateCharacters: number;
  months?: string[];
}

export interface ShareIdentity {
  avatarUrl: string | null;
  displayName: string;
  savedAt: Date;
}

export const CARD_WIDTH = 468;
export const CARD_HEIGHT = 325;
export const FRAME_WIDTH = 492;
export const FRAME_HEIGHT = 389;
const SCALE = 2;
const FONT = '"PingFang SC", "Microsoft YaHei", Arial, sans-serif';
const TEXT = '#17181a';
const SECONDARY = '#939599';
const BORDER = '#e4e7f3';
const ACCENT = '#ffb82e';

const images = new Map<string, Promise<HTMLImageElement>>();

export function loadImage(url: string, options: { anonymous?: boolean } = {}): Promise<HTMLImageElement> {
  let held = images.get(url);
  if (held === undefined) {
    held = new Promise<HTMLImageElement>((resolve, reject) => {
      const image = new Image();
      if (options.anonymous) image.crossOrigin = 'anonymous';
      image.referrerPolicy = 'no-referrer';
      image.onload = () => resolve(image);
      image.onerror = () => reject(new Error('Could not load a share-card image.'));
      image.src = url;
    });
    held.catch(() => images.delete(url));
    images.set(url, held);
  }
  return held;
}

const en = (data: ShareData) => data.language === 'en';
const say = (data: ShareData, zh: string, english: string) => (en(data) ? english : zh);
const count = (value: number) => new Intl.NumberFormat('en-US').format(Number.isFinite(value) ? value : 0);

function font(size: number, weight: number) {
  return `${weight} ${size}px ${FONT}`;
}

// The largest whole size from max down to min at which the text fits the width.
function fitted(ctx: CanvasRenderingContext2D, text: string, x: number, y: number, width: number, max: number, min: number, weight: number, align: CanvasTextAlign = 'left') {
  let size = max;
  for (; size > min; size -= 1) {
    ctx.font = font(size, weight);
    if (ctx.measureText(text).width <= width) break;
  }
  ctx.font = font(size, weight);
  ctx.textAlign = align;
  ctx.fillText(text, x, y, width);
  ctx.textAlign = 'left';
}

function roundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number) {
  ctx.beginPath();
  if (typeof ctx.roundRect === 'function') ctx.roundRect(x, y, w, h, r);
  else {
    ctx.moveTo(x + r, y);
    ctx.arcTo(x + w, y, x + w, y + h, r);
    ctx.arcTo(x + w, y + h, x, y + h, r);
    ctx.arcTo(x, y + h, x, y, r);
    ctx.arcTo(x, y, x + w, y, r);
    ctx.closePath();
  }
}

function panel(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, border = BORDER) {
  roundRect(ctx, x, y, w, h, 20);
  ctx.fillStyle = '#ffffff';
  ctx.fill();
  ctx.lineWidth = 1;
  ctx.strokeStyle = border;
  ctx.stroke();
}

function waves(ctx: CanvasRenderingContext2D, from: number, step: number, width: number, colour: string, a: number[], b: number[]) {
  ctx.lineWidth = width;
  ctx.strokeStyle = colour;
  for (let s = from; s < CARD_HEIGHT + (width === 16 ? 80 : 70); s += step) {
    ctx.beginPath();
    ctx.moveTo(a[0] as number, s + (a[1] as number));
    ctx.bezierCurveTo(a[2] as number, s + (a[3] as number), a[4] as number, s + (a[5] as number), a[6] as number, s + (a[7] as number));
    ctx.bezierCurveTo(b[0] as number, s + (b[1] as number), b[2] as number, s + (b[3] as number), b[4] as number, s + (b[5] as number));
    ctx.stroke();
  }
}

function background(ctx: CanvasRenderingContext2D, card: CardName) {
  roundRect(ctx, 0, 0, CARD_WIDTH, CARD_HEIGHT, 20);
  ctx.save();
  ctx.clip();
  const fills: Record<CardName, string> = { speed: '#ffe67d', streak: '#ffe69a', companion: '#1f1f1f', highlights: '#8ee6cd' };
  ctx.fillStyle = fills[card];
  ctx.fillRect(0, 0, CARD_WIDTH, CARD_HEIGHT);
  if (card === 'speed') {
    ctx.fillStyle = 'rgba(255, 201, 60, 0.24)';
    for (let x = -32; x < CARD_WIDTH + 40; x += 72) ctx.fillRect(x, 0, 36, CARD_HEIGHT);
  } else if (card === 'streak') {
    waves(ctx, -40, 84, 16, 'rgba(255, 248, 218, 0.72)', [-30, 28, 90, -24, 154, 76, 268, 18], [358, -28, 402, 26, 510, -16]);
  } else if (card === 'highlights') {
    waves(ctx, -30, 78, 18, 'rgba(213, 255, 242, 0.48)', [-36, 28, 70, -28, 150, 72, 258, 8], [342, -40, 414, 42, 506, -12]);
  }
  ctx.restore();
}

const TITLES: Record<CardName, [string, string, string, string]> = {
  speed: ['本周录入字符', 'Characters entered this week', '习惯，让表达更轻松', 'Speak freely, every day'],
  streak: ['坚持开口的每一天', 'Every day I spoke up', '习惯，让表达更轻松', 'Speak freely, every day'],
  companion: ['与Velmo相伴', 'My time with Velmora', '这是你的表达高光', 'Your expression highlights'],
  highlights: ['表达的高光时刻', 'Expression highlights', '这是你的表达高光', 'Your expression highlights'],
};

function spacedText(ctx: CanvasRenderingContext2D, text: string, x: number, y: number, spacing: number) {
  let at = x;
  const characters = [...text];
  characters.forEach((character, index) => {
    ctx.fillText(character, at, y);
    at += ctx.measureText(character).width + (index < characters.length - 1 ? spacing : 0);
  });
}

function valueWithUnit(ctx: CanvasRenderingContext2D, value: string, unit: string, x: number, y: number, width: number, max: number, min: number, unitSize: number) {
  ctx.font = font(unitSize, 600);
  const unitWidth = Math.min(width - 5, ctx.measureText(unit).width);
  const room = width - unitWidth - 4;
  let size = max;
  for (; size > min; size -= 1) {
    ctx.font = font(size, 600);
    if (ctx.measureText(value).width <= room) break;
  }
  ctx.font = font(size, 600);
  ctx.fillText(value, x, y, room);
  const valueWidth = Math.min(room, ctx.measureText(value).width);
  ctx.font = font(unitSize, 600);
  ctx.fillText(unit, x + valueWidth + 4, y, unitWidth);
}

function mixPercents(data: ShareData): [number, number] {
  const dictate = Math.max(0, data.dictateCharacters);
  const translate = Math.max(0, data.translateCharacters);
  const total = dictate + translate;
  if (total === 0) return [0, 0];
  if (dictate === 0) return [0, 100];
  if (translate === 0) return [100, 0];
  const translatePercent = Math.min(99, Math.max(1, Math.round((translate / total) * 100)));
  return [100 - translatePercent, translatePercent];
}

async function speedPanel(ctx: CanvasRenderingContext2D, data: ShareData) {
  panel(ctx, 49, 73, 370, 177);
  const [dictatePercent, translatePercent] = mixPercents(data);
  const start = 0.75 * Math.PI;
  const sweep = 1.5 * Math.PI;
  ctx.lineWidth = 8;
  ctx.lineCap = 'round';
  const arc = (from: number, to: number, colour: string) => {
    ctx.beginPath();
    ctx.arc(150, 153, 50, from, to);
    ctx.strokeStyle = colour;
    ctx.stroke();
  };
  if (dictatePercent === 0 && translatePercent === 0) arc(start, start + sweep, '#f2f3f5');
  else {
    const gap = dictatePercent > 0 && translatePercent > 0 ? (16 * Math.PI) / 180 : 0;
    const dictateSweep = ((sweep - gap) * dictatePercent) / 100;
    if (dictatePercent > 0) arc(start, start + dictateSweep, ACCENT);
    if (translatePercent > 0) arc(start + dictateSweep + gap, start + sweep, TEXT);
  }
  ctx.lineCap = 'butt';
  ctx.fillStyle = TEXT;
  const weekly = count(data.weeklyCharacters);
  const max = weekly.length <= 5 ? 24 : weekly.length <= 7 ? 22 : weekly.length <= 9 ? 20 : 18;
  fitted(ctx, weekly, 150, 158, 86, max, 18, 600, 'center');
  ctx.fillStyle = SECONDARY;
  // The label's line lies 25 px under the gauge's centre, where the ring's inner edge is 38 px to
  // either side: at 92 px wide the English label ran into the ring.
  const insideRing = 72;
  fitted(ctx, say(data, '本周录入字符', 'Entered this week'), 150, 178, insideRing, 10, 8, 400, 'center');
  fitted(ctx, say(data, `口述 ${dictatePercent}%`, `Dictation ${dictatePercent}%`), 115, 225, 68, 10, 8, 400, 'center');
  fitted(ctx, say(data, `翻译${translatePercent}%`, `Translation ${translatePercent}%`), 187, 225, 72, 10, 8, 400, 'center');
  const rows: Array<[number, string, string, keyof typeof USAGE_ICONS]> = [
    [91, data.durationLabel, say(data, '使用时长', 'Usage time'), 'duration'],
    [144, `${count(data.speedImprovement)}%`, say(data, '速度提升', 'Faster'), 'speed'],
    [197, count(data.recordCount), say(data, '使用次数', 'Uses'), 'count'],
  ];
  // Loaded before anything of the rows is drawn: an icon that cannot load fails the card.
  const icons = await Promise.all(rows.map(([, , , icon]) => loadImage(USAGE_ICONS[icon].url)));
  for (const [index, [y, value, label, icon]] of rows.entries()) {
    const { width, height } = USAGE_ICONS[icon];
    ctx.drawImage(icons[index] as HTMLImageElement, 260.5 - width / 2, y + 16.5 - height / 2, width, height);
    ctx.fillStyle = TEXT;
    fitted(ctx, value, 288, y + 14, 112, 14, 10, 500);
    ctx.fillStyle = SECONDARY;
    fitted(ctx, label, 288, y + 31, 112, 12, 9, 400);
  }
}

const DOT_COLOURS = ['#f4f5f7', '#ffe0a3', '#ffc969', '#ffb82e'];
const CELL_COLOURS = ['#f5f6f7', 'rgba(255,193,47,0.3)', 'rgba(255,193,47,0.5)', '#ffc12f'];

function streakPanel(ctx: CanvasRenderingContext2D, data: ShareData) {
  panel(ctx, 49, 73, 370, 175);
  ctx.fillStyle = TEXT;
  valueWithUnit(ctx, count(data.activeDays), say(data, '天', 'days'), 74, 139, 158, 45, 24, 18);
  fitted(ctx, say(data, '累计使用', 'Active days'), 74, 164, 158, 14, 10, 500);
  ctx.lineWidth = 8;
  ctx.lineCap = 'round';
  ctx.beginPath();
  ctx.arc(326, 132, 48, 0.78 * Math.PI, 0.78 * Math.PI + 1.44 * Math.PI);
  ctx.strokeStyle = '#f2f3f5';
  ctx.stroke();
  const coverage = Math.min(100, Math.max(0, data.monthCoverage));
  if (coverage > 0) {
    ctx.beginPath();
    ctx.arc(326, 132, 48, 0.78 * Math.PI, 0.78 * Math.PI + (1.44 * Math.PI * coverage) / 100);
    ctx.strokeStyle = ACCENT;
    ctx.stroke();
  }
  ctx.lineCap = 'butt';
  ctx.fillStyle = TEXT;
  fitted(ctx, `${coverage}%`, 326, 137, 86, 30, 18, 600, 'center');
  ctx.fillStyle = SECONDARY;
  fitted(ctx, say(data, '覆盖本月', 'This month'), 326, 160, 86, 12, 9, 400, 'center');
  ctx.fillStyle = BORDER;
  ctx.fillRect(74, 188, 320, 1);
  ctx.fillStyle = SECONDARY;
  fitted(ctx, fill(say(data, '最长连续使用{{value0}}天', 'Longest streak {{value0}} days'), data.longestStreak), 74, 220, 168, 12, 9, 400);
  const lastWeek = data.heatmapLevels.at(-1) ?? [];
  for (let day = 0; day < 7; day += 1) {
    ctx.fillStyle = DOT_COLOURS[lastWeek[day] ?? 0] ?? DOT_COLOURS[0] as string;
    ctx.beginPath();
    ctx.arc(260 + 20 * day + 8, 205 + 8, 8, 0, Math.PI * 2);
    ctx.fill();
  }
}

function companionPanel(ctx: CanvasRenderingContext2D, data: ShareData) {
  panel(ctx, 49, 73, 370, 175, '#eeeff0');
  ctx.fillStyle = SECONDARY;
  ctx.font = font(8, 400);
  ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'].forEach((name, row) => ctx.fillText(name, 66, 104 + 14 * row));
  const weeks = data.heatmapLevels.slice(-23);
  const padded = [...Array.from({ length: 23 - weeks.length }, () => [0, 0, 0, 0, 0, 0, 0]), ...weeks];
  padded.forEach((week, column) =>
    week.forEach((level, row) => {
      ctx.fillStyle = CELL_COLOURS[level] ?? (CELL_COLOURS[0] as string);
      ctx.beginPath();
      ctx.arc(88 + column * 13 + 5.5, 95 + row * 13 + 5.5, 5.5, 0, Math.PI * 2);
      ctx.fill();
    }),
  );
  ctx.fillStyle = SECONDARY;
  ctx.font = font(9, 400);
  ctx.textAlign = 'center';
  (data.months ?? []).slice(-4).forEach((month, index) => ctx.fillText(month, 110 + 82 * index, 217));
  ctx.textAlign = 'left';
  ctx.font = font(12, 400);
  ctx.fillText('‹', 66, 218);
  ctx.textAlign = 'right';
  ctx.fillText('›', 402, 218);
  ctx.textAlign = 'left';
  ctx.font = font(9, 400);
  ctx.fillText(say(data, '较少', 'Less'), 316, 230);
  for (let index = 0; index < 3; index += 1) {
    ctx.fillStyle = CELL_COLOURS[index + 1] as string;
    ctx.fillRect(343 + 14 * index, 222, 9, 9);
  }
  ctx.fillStyle = SECONDARY;
  ctx.fillText(say(data, '较多', 'More'), 387, 230);
}

function highlightsPanel(ctx: CanvasRenderingContext2D, data: ShareData) {
  const tiles: Array<[number, number, string, string | null, string]> = [
    [49, 73, count(data.averageSpeed), say(data, '字/分钟', 'chars/min'), say(data, '平均口述速度', 'Average speed')],
    [240, 73, count(data.speedImprovement), '%', say(data, '速度提升', 'Speed increase')],
    [49, 168, count(data.totalCharacters), null, say(data, '累计录入字数', 'Characters entered')],
    [240, 168, count(data.recordCount), null, say(data, '累计使用次数', 'Total uses')],
  ];
  for (const [x, y, value, unit, label] of tiles) {
    panel(ctx, x, y, 179, 82);
    ctx.fillStyle = TEXT;
    if (unit === null) fitted(ctx, value, x + 17, y + 39, 145, 30, 18, 600);
    else valueWithUnit(ctx, value, unit, x + 17, y + 39, 145, 30, 18, 12);
    fitted(ctx, label, x + 17, y + 63, 145, 14, 10, 500);
  }
}

async function drawCard(ctx: CanvasRenderingContext2D, card: CardName, data: ShareData) {
  ctx.textBaseline = 'alphabetic';
  background(ctx, card);
  const dark = card === 'companion';
  const [titleZh, titleEn, footerZh, footerEn] = TITLES[card];
  ctx.fillStyle = dark ? '#ffffff' : TEXT;
  ctx.font = font(20, 700);
  ctx.fillText(say(data, titleZh, titleEn), 49, 54);
  ctx.font = font(12, 500);
  if (dark) spacedText(ctx, say(data, footerZh, footerEn), 49, 286, 2.28);
  else ctx.fillText(say(data, footerZh, footerEn), 49, 286);
  try {
    const image = await loadImage(dark ? whiteWordmarkUrl : wordmarkUrl);
    ctx.drawImage(image, 329, 267, 90, dark ? 18 : 27);
  } catch {
    ctx.fillStyle = dark ? '#ffffff' : TEXT;
    ctx.font = font(14, 700);
    ctx.textAlign = 'right';
    ctx.fillText(say(data, 'OrvaneVelmora', 'Velmora'), 419, 286);
    ctx.textAlign = 'left';
  }
  if (card === 'speed') await speedPanel(ctx, data);
  else if (card === 'streak') streakPanel(ctx, data);
  else if (card === 'companion') companionPanel(ctx, data);
  else highlightsPanel(ctx, data);
}

const pad2 = (value: number) => String(value).padStart(2, '0');

export function saveTimeLabel(date: Date): string {
  return `${pad2(date.getMonth() + 1)}.${pad2(date.getDate())} ${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
}

function shortened(ctx: CanvasRenderingContext2D, text: string, width: number): string {
  if (ctx.measureText(text).width <= width) return text;
  const characters = [...text];
  while (characters.length > 0 && ctx.measureText(`${characters.join('')}…`).width > width) characters.pop();
  return `${characters.join('')}…`;
}

async function drawFrame(ctx: CanvasRenderingContext2D, card: CardName, data: ShareData, identity: ShareIdentity) {
  roundRect(ctx, 0, 0, FRAME_WIDTH, FRAME_HEIGHT, 24);
  ctx.fillStyle = '#ffffff';
  ctx.fill();
  const scale = 476 / CARD_WIDTH;
  ctx.save();
  ctx.translate(8, 8);
  ctx.scale(scale, scale);
  await drawCard(ctx, card, data);
  ctx.restore();
  roundRect(ctx, 8, 8, 476, CARD_HEIGHT * scale, 20);
  ctx.lineWidth = 1;
  ctx.strokeStyle = '#eeeff0';
  ctx.stroke();
  const name = identity.displayName.trim() === '' ? 'Velmora' : identity.displayName.trim();
  const time = saveTimeLabel(identity.savedAt);
  ctx.font = font(14, 400);
  const dotWidth = ctx.measureText('·').width;
  ctx.font = font(11, 400);
  const timeWidth = ctx.measureText(time).width;
  const nameRoom = Math.max(72, Math.min(180, 468 - (40 + dotWidth + 10 + timeWidth)));
  ctx.font = font(12, 700);
  const shownName = shortened(ctx, name, nameRoom);
  const nameWidth = ctx.measureText(shownName).width;
  const end = FRAME_WIDTH - 12;
  const timeX = end - timeWidth;
  const dotX = timeX - 10 - dotWidth;
  const nameX = dotX - 10 - nameWidth;
  const avatarX = nameX - 6 - 24;
  let avatar: HTMLImageElement | null = null;
  if (identity.avatarUrl) {
    try {
      avatar = await loadImage(identity.avatarUrl, { anonymous: true });
    } catch {
      avatar = null;
    }
  }
  ctx.save();
  ctx.beginPath();
  ctx.arc(avatarX + 12, 345 + 12, 12, 0, Math.PI * 2);
  ctx.clip();
  if (avatar !== null) {
    const side = Math.min(avatar.naturalWidth, avatar.naturalHeight);
    ctx.drawImage(avatar, (avatar.naturalWidth - side) / 2, (avatar.naturalHeight - side) / 2, side, side, avatarX, 345, 24, 24);
  } else {
    ctx.fillStyle = '#f4f5f7';
    ctx.fillRect(avatarX, 345, 24, 24);
    ctx.fillStyle = '#80878f';
    ctx.font = font(12, 600);
    ctx.textAlign = 'center';
    ctx.fillText(([...name][0] ?? 'V').toUpperCase(), avatarX + 12, 361);
    ctx.textAlign = 'left';
  }
  ctx.restore();
  ctx.fillStyle = TEXT;
  ctx.font = font(12, 700);
  ctx.fillText(shownName, nameX, 362);
  ctx.fillStyle = '#8c9199';
  ctx.font = font(14, 400);
  ctx.fillText('·', dotX, 362);
  ctx.fillStyle = '#80878f';
  ctx.font = font(11, 400);
  ctx.fillText(time, timeX, 362);
}

export async function renderShareImage(card: CardName, data: ShareData, identity: ShareIdentity | null): Promise<Blob> {
  const canvas = document.createElement('canvas');
  const [width, height] = identity === null ? [CARD_WIDTH, CARD_HEIGHT] : [FRAME_WIDTH, FRAME_HEIGHT];
  canvas.width = width * SCALE;
  canvas.height = height * SCALE;
  const ctx = canvas.getContext('2d');
  if (ctx === null) throw new Error('Canvas is unavailable.');
  ctx.scale(SCALE, SCALE);
  if (identity === null) await drawCard(ctx, card, data);
  else await drawFrame(ctx, card, data, identity);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (blob === null) throw new Error('Could not create the share image.');
  return blob;
}

export async function blobToBase64(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let text = '';
  for (let index = 0; index < bytes.length; index += 0x8000) text += String.fromCharCode(...bytes.subarray(index, index + 0x8000));
  return btoa(text);
}
