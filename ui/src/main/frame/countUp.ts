// The personal card's count-up: how long a rise takes, where its tail of single steps starts,
// and the value shown at each moment.

export interface CountUpPlan {
  from: number;
  to: number;
  durationMs: number;
  // The moment the single-unit tail starts, as a share of the duration.
  tailStart: number;
  tail: number;
}

export function planCountUp(from: number, to: number): CountUpPlan | null {
  const rise = to - from;
  if (!(rise > 0)) return null;
  let durationMs: number;
  let tailStart: number;
  if (rise === 1) [durationMs, tailStart] = [150, 0];
  else if (rise <= 4) [durationMs, tailStart] = [180 + 40 * rise, 0];
  else if (rise <= 20) [durationMs, tailStart] = [380, 0.44];
  else if (rise <= 100) [durationMs, tailStart] = [430, 0.56];
  else [durationMs, tailStart] = [480, 0.64];
  return { from, to, durationMs, tailStart, tail: Math.min(4, rise) };
}

const TAIL_WEIGHTS = [1, 1.3, 1.7, 2.2];

// The value at elapsed ms: a cubic ease-out towards the tail, then one unit at a time with the
// steps taking longer towards the end.
export function countUpValue(plan: CountUpPlan, elapsedMs: number): number {
  if (elapsedMs >= plan.durationMs) return plan.to;
  const tailFrom = plan.to - plan.tail;
  const tailStartMs = plan.durationMs * plan.tailStart;
  if (elapsedMs < tailStartMs) {
    const t = elapsedMs / tailStartMs;
    const eased = 1 - (1 - t) ** 3;
    const value = plan.from + Math.floor((tailFrom - plan.from) * eased);
    return Math.min(tailFrom, Math.max(plan.from + (tailFrom > plan.from ? 1 : 0), value));
  }
  let value = tailFrom;
  for (const at of tailStepTimes(plan)) {
    if (elapsedMs < at) return value;
    value += 1;
  }
  return plan.to;
}

// The moments (ms) at which each tail step lands.
export function tailStepTimes(plan: CountUpPlan): number[] {
  const weights = TAIL_WEIGHTS.slice(0, plan.tail);
  const total = weights.reduce((sum, weight) => sum + weight, 0);
  const tailStartMs = plan.durationMs * plan.tailStart;
  const tailMs = plan.durationMs - tailStartMs;
  const times: number[] = [];
  let at = tailStartMs;
  for (const weight of weights) {
    at += (tailMs * weight) / total;
    times.push(at);
  }
  return times;
}
