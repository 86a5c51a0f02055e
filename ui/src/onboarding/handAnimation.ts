// The key guide's hand: a finger that presses briefly and lifts, twice, with a ring rippling
// from the touch point at each press. Drawn here as vector animation data (240 x 144, 60 fps,
// frames 0 to 200); the fingertip touches at (120, 112).

import { HAND } from './guide.ts';

type Key = { t: number; s: number[] };

const EASE = { i: { x: [0.4], y: [1] }, o: { x: [0.6], y: [0] } };
const animated = (keys: Key[]) => ({ a: 1, k: keys.map((key, index) => (index < keys.length - 1 ? { ...key, ...EASE } : key)) });
const still = (value: number | number[]) => ({ a: 0, k: value });

const UP = [120, 60, 0];
const DOWN = [120, 74, 0];

// The finger travels down for the press, holds it for six frames, and lifts.
const fingerPosition = animated([
  { t: 0, s: UP },
  { t: 26, s: UP },
  { t: HAND.pressStart, s: DOWN },
  { t: HAND.pressEnd, s: DOWN },
  { t: HAND.liftEnd - 13, s: UP },
  { t: 146, s: UP },
  { t: HAND.stopPressStart, s: DOWN },
  { t: HAND.stopPressEnd, s: DOWN },
  { t: 172, s: UP },
  { t: HAND.lastFrame, s: UP },
]);

const ripple = (from: number) => [
  { t: from, s: [20, 20, 100] },
  { t: from + 20, s: [100, 100, 100] },
];
const rippleOpacity = (from: number) => [
  { t: 0, s: [0] },
  { t: from - 1, s: [0] },
  { t: from, s: [70] },
  { t: from + 20, s: [0] },
];

function transform(extra: Record<string, unknown> = {}) {
  return { ty: 'tr', p: still([0, 0]), a: still([0, 0]), s: still([100, 100]), r: still(0), o: still(100), ...extra };
}

export const handAnimation = {
  v: '5.7.4',
  nm: 'Short press and release',
  fr: HAND.frameRate,
  ip: 0,
  op: HAND.lastFrame,
  w: HAND.width,
  h: HAND.height,
  ddd: 0,
  assets: [],
  markers: [
    { tm: HAND.pressStart, cm: 'short-press-start', dr: 6 },
    { tm: 52, cm: 'release-and-speak', dr: 91 },
    { tm: HAND.stopPressStart, cm: 'short-press-stop', dr: 6 },
    { tm: 172, cm: 'released', dr: 28 },
  ],
  layers: [
    {
      ddd: 0,
      ind: 1,
      ty: 4,
      nm: 'finger',
      sr: 1,
      ip: 0,
      op: HAND.lastFrame,
      st: 0,
      ks: { o: still(100), r: still(0), p: fingerPosition, a: still([0, 0, 0]), s: still([100, 100, 100]) },
      shapes: [
        {
          ty: 'gr',
          nm: 'finger',
          it: [
            { ty: 'rc', nm: 'digit', p: still([0, 0]), s: still([30, 72]), r: still(15) },
            { ty: 'fl', c: still([0.98, 0.83, 0.71, 1]), o: still(100), r: 1 },
            { ty: 'st', c: still([0.55, 0.38, 0.3, 1]), o: still(100), w: still(2), lc: 2, lj: 2 },
            transform(),
          ],
        },
        {
          ty: 'gr',
          nm: 'nail',
          it: [
            { ty: 'rc', p: still([0, 24]), s: still([18, 16]), r: still(7) },
            { ty: 'fl', c: still([1, 0.93, 0.88, 1]), o: still(100), r: 1 },
            transform(),
          ],
        },
      ],
    },
    {
      ddd: 0,
      ind: 2,
      ty: 4,
      nm: 'touch ring',
      sr: 1,
      ip: 0,
      op: HAND.lastFrame,
      st: 0,
      ks: {
        o: animated([...rippleOpacity(HAND.pressStart), { t: 146, s: [0] }, { t: HAND.stopPressStart, s: [70] }, { t: 172, s: [0] }]),
        r: still(0),
        p: still([120, 112, 0]),
        a: still([0, 0, 0]),
        s: animated([...ripple(HAND.pressStart), { t: 146, s: [20, 20, 100] }, ...ripple(HAND.stopPressStart).slice(1)]),
      },
      shapes: [
        {
          ty: 'gr',
          it: [
            { ty: 'el', p: still([0, 0]), s: still([56, 56]) },
            { ty: 'st', c: still([0.2, 0.45, 1, 1]), o: still(100), w: still(3), lc: 2, lj: 2 },
            transform(),
          ],
        },
      ],
    },
  ],
};

export const TOUCH_POINT_X = 120;
