// Keeps the service's weekly usage and speech statistics current without asking too often:
// a good answer stays fresh for a minute, attempts of one channel are 5 s apart, a failure or
// an empty answer is retried after 15 s, and completed dictations coalesce into one forced
// request.

export interface WeeklyUsage {
  weeklyQuota?: number;
  usedChars?: number;
  remainingChars?: number;
  periodStart?: string;
  periodEnd?: string;
  nextResetAt?: string;
}

export const FRESH_MS = 60_000;
export const MIN_ATTEMPT_GAP_MS = 5_000;
export const RETRY_MS = 15_000;
export const MIN_SCHEDULE_MS = 1_000;
const REMEMBERED_GENERATIONS = 200;

// The service writes local times as "YYYY-MM-DD hh:mm:ss".
export function readServiceTime(text: unknown): number | null {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const value = new Date(text.trim().replace(' ', 'T')).getTime();
  return Number.isNaN(value) ? null : value;
}

export function weeklyExpired(value: WeeklyUsage, now: number): boolean {
  const until = readServiceTime(value.nextResetAt) ?? readServiceTime(value.periodEnd);
  return until !== null && now >= until;
}

export interface Clock {
  now: () => number;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
}

const realClock: Clock = {
  now: () => Date.now(),
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
};

interface Channel<T> {
  value: T | null;
  refreshedAt: number | null;
  attemptedAt: number | null;
  retryAt: number | null;
  inFlight: boolean;
  pending: boolean;
  timer: unknown;
  load: () => Promise<T | null>;
  expired: (value: T, now: number) => boolean;
  publish: (value: T | null) => void;
}

export interface RefresherOptions<S> {
  loadWeekly: () => Promise<WeeklyUsage | null>;
  loadStatistics: () => Promise<S | null>;
  onWeekly: (value: WeeklyUsage | null) => void;
  onStatistics: (value: S | null) => void;
  clock?: Clock;
}

export class ServiceFiguresRefresher<S = unknown> {
  private readonly clock: Clock;
  private readonly channels: [Channel<WeeklyUsage>, Channel<S>];
  private readonly generations: string[] = [];
  private disposed = false;

  constructor(options: RefresherOptions<S>) {
    this.clock = options.clock ?? realClock;
    const channel = <T>(load: () => Promise<T | null>, publish: (value: T | null) => void, expired: (value: T, now: number) => boolean): Channel<T> => ({
      value: null,
      refreshedAt: null,
      attemptedAt: null,
      retryAt: null,
      inFlight: false,
      pending: false,
      timer: null,
      load,
      expired,
      publish,
    });
    this.channels = [
      channel(options.loadWeekly, options.onWeekly, weeklyExpired),
      channel(options.loadStatistics, options.onStatistics, () => false),
    ];
  }

  refresh(): void {
    for (const channel of this.channels) this.request(channel as Channel<unknown>, false);
  }

  completed(generationId: string): void {
    if (this.disposed || typeof generationId !== 'string' || generationId === '' || this.generations.includes(generationId)) return;
    this.generations.push(generationId);
    if (this.generations.length > REMEMBERED_GENERATIONS) this.generations.shift();
    for (const channel of this.channels) this.schedule(channel as Channel<unknown>);
  }

  dispose(): void {
    this.disposed = true;
    for (const channel of this.channels) {
      if (channel.timer !== null) this.clock.clearTimer(channel.timer);
      channel.timer = null;
    }
  }

  private request(channel: Channel<unknown>, forced: boolean): void {
    if (this.disposed) return;
    const now = this.clock.now();
    if (channel.value !== null && channel.expired(channel.value, now)) {
      channel.value = null;
      channel.refreshedAt = null;
      channel.publish(null);
    }
    if (!forced && channel.timer !== null) return;
    if (channel.inFlight) return;
    if (channel.retryAt !== null && now < channel.retryAt) return;
    if (channel.attemptedAt !== null && now - channel.attemptedAt < MIN_ATTEMPT_GAP_MS) return;
    if (!forced && !channel.pending && channel.refreshedAt !== null && now - channel.refreshedAt < FRESH_MS) return;
    if (channel.timer !== null) this.clock.clearTimer(channel.timer);
    channel.timer = null;
    channel.pending = false;
    channel.inFlight = true;
    channel.attemptedAt = now;
    void this.run(channel);
  }

  private async run(channel: Channel<unknown>): Promise<void> {
    try {
      const answer = await channel.load();
      if (this.disposed) return;
      const now = this.clock.now();
      const value = answer === null || answer === undefined || channel.expired(answer, now) ? null : answer;
      channel.value = value;
      if (value !== null) {
        channel.refreshedAt = now;
        channel.retryAt = null;
      } else {
        channel.refreshedAt = null;
        channel.retryAt = now + RETRY_MS;
        channel.pending = true;
      }
      channel.publish(value);
    } catch {
      if (this.disposed) return;
      channel.retryAt = this.clock.now() + RETRY_MS;
      channel.pending = true;
    } finally {
      channel.inFlight = false;
    }
    // A completion that arrived meanwhile, or a retry already due, follows as a forced request;
    // a later retry waits for the next refresh.
    if (this.disposed || !channel.pending) return;
    if (channel.retryAt === null || this.clock.now() >= channel.retryAt) this.schedule(channel);
  }

  private schedule(channel: Channel<unknown>): void {
    channel.pending = true;
    if (channel.inFlight || channel.timer !== null) return;
    const attempted = channel.attemptedAt ?? Number.NEGATIVE_INFINITY;
    const wait = Math.max(MIN_SCHEDULE_MS, attempted + MIN_ATTEMPT_GAP_MS - this.clock.now());
    channel.timer = this.clock.setTimer(() => {
      channel.timer = null;
      this.request(channel, true);
    }, wait);
  }
}
