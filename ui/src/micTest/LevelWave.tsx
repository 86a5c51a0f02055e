// The live level wave: soft glows and four interleaved lines whose height and colour follow the
// microphone level, redrawn on every animation frame while shown.

import { useEffect, useRef } from 'react';

type Rgb = readonly [number, number, number];

const LIGHT: readonly [Rgb, Rgb] = [
  [112, 110, 105],
  [154, 151, 145],
];
const DARK: readonly [Rgb, Rgb] = [
  [216, 218, 221],
  [142, 144, 148],
];
const ACCENTS: readonly [Rgb, Rgb] = [
  [255, 184, 46],
  [255, 193, 63],
];
const LINES = [
  { amplitude: 1, cycles: 1.42, offset: 0, speed: 1, width: 1.35, alpha: [0.48, 0.9] },
  { amplitude: 0.78, cycles: 1.86, offset: 1.35, speed: -0.82, width: 1.08, alpha: [0.32, 0.62] },
  { amplitude: 0.6, cycles: 1.16, offset: 2.7, speed: 0.68, width: 0.94, alpha: [0.22, 0.42] },
  { amplitude: 0.46, cycles: 2.24, offset: 4.15, speed: -0.54, width: 0.84, alpha: [0.15, 0.28] },
] as const;
const POINTS = 31;
const STOPS: ReadonlyArray<readonly [number, number]> = [
  [0, 0],
  [0.14, 0.62],
  [0.5, 1],
  [0.86, 0.62],
  [1, 0],
];
const GLOWS = 9;

const mix = (a: Rgb, b: Rgb, t: number): Rgb => [Math.round(a[0] + (b[0] - a[0]) * t), Math.round(a[1] + (b[1] - a[1]) * t), Math.round(a[2] + (b[2] - a[2]) * t)];
const rgba = (c: Rgb, alpha: number) => `rgba(${c[0]}, ${c[1]}, ${c[2]}, ${alpha})`;
const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export function drawWave(context: CanvasRenderingContext2D, width: number, height: number, level: number, phase: number, dark: boolean): void {
  const strength = clamp((level - 0.045) / 0.42, 0, 1);
  const base = dark ? DARK : LIGHT;
  const colours: readonly [Rgb, Rgb] = [mix(base[0], ACCENTS[0], strength), mix(base[1], ACCENTS[1], strength * 0.92)];
  const centre = height / 2;
  context.clearRect(0, 0, width, height);
  if (strength > 0.01) {
    for (let spot = 0; spot < GLOWS; spot += 1) {
      const x = (spot + 0.5) / GLOWS;
      const w = Math.sin(Math.PI * x) ** 0.7;
      const radius = (10 + 9 * strength) * (0.78 + 0.34 * w);
      const cx = x * width + Math.sin(phase + spot) * 7;
      const cy = centre + Math.cos(phase * 0.8 + spot) * 2.5;
      const gradient = context.createRadialGradient(cx, cy, 0, cx, cy, radius);
      gradient.addColorStop(0, rgba(ACCENTS[0], 0.105 * strength * w));
      gradient.addColorStop(0.38, rgba(ACCENTS[0], 0.058 * strength * w));
      gradient.addColorStop(1, rgba(ACCENTS[0], 0));
      context.fillStyle = gradient;
      context.fillRect(cx - radius, cy - radius, radius * 2, radius * 2);
    }
  }
  LINES.forEach((line, index) => {
    const lift = 1.15 + Math.max(0.035, level) ** 0.68 * height * 0.3 * line.amplitude;
    const points: Array<[number, number]> = [];
    for (let i = 0; i < POINTS; i += 1) {
      const x = i / (POINTS - 1);
      const envelope = 0.2 + 0.8 * Math.sin(Math.PI * x) ** 0.72;
      const turn = phase * line.speed + line.offset;
      const y = centre + (Math.sin(2 * Math.PI * x * line.cycles + turn) + 0.26 * Math.sin(2 * Math.PI * x * line.cycles * 0.48 - 0.7 * turn)) * lift * envelope;
      points.push([x * width, y]);
    }
    const alpha = line.alpha[0] + (line.alpha[1] - line.alpha[0]) * strength;
    const colour = index % 2 === 0 ? colours[0] : colours[1];
    const gradient = context.createLinearGradient(0, 0, width, 0);
    for (const [stop, share] of STOPS) gradient.addColorStop(stop, rgba(colour, share * alpha));
    context.strokeStyle = gradient;
    context.lineWidth = line.width;
    context.shadowColor = rgba(ACCENTS[0], 0.42 * strength);
    context.shadowBlur = (index === 0 ? 7 : 3.5) * strength;
    context.beginPath();
    points.forEach(([x, y], i) => {
      const next = points[i + 1];
      if (i === 0) context.moveTo(x, y);
      else if (next === undefined) context.lineTo(x, y);
      else context.quadraticCurveTo(x, y, (x + next[0]) / 2, (y + next[1]) / 2);
    });
    context.stroke();
  });
  context.shadowBlur = 0;
}

export function LevelWave({ level }: { level: number }) {
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const target = useRef(level);
  target.current = level;
  useEffect(() => {
    const element = canvas.current;
    const context = element?.getContext('2d') ?? null;
    if (element === null || context === null) return undefined;
    const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;
    let shown = 0;
    let phase = 0;
    let last = performance.now();
    let frame = 0;
    const draw = (time: number) => {
      const dt = Math.min(3, Math.max(0, (time - last) / (1000 / 60)));
      last = time;
      shown += (target.current - shown) * (1 - 0.8 ** dt);
      if (!reduced) phase += (0.018 + shown * 0.062) * dt;
      const ratio = window.devicePixelRatio || 1;
      const width = element.clientWidth || 240;
      const height = element.clientHeight || 64;
      if (element.width !== Math.round(width * ratio) || element.height !== Math.round(height * ratio)) {
        element.width = Math.round(width * ratio);
        element.height = Math.round(height * ratio);
      }
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      drawWave(context, width, height, shown, phase, document.documentElement.dataset.theme === 'dark');
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, []);
  return <canvas ref={canvas} className="micTestWave" aria-hidden="true" />;
}
