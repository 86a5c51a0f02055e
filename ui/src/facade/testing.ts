// A stand-in for the page bridge in unit tests: answers commands from a table (a function per
// command; a thrown value becomes the rejection), records every call, and lets the test send
// events to the page.
import type { Bridge, BridgeEvent, EventHandler } from '../bridge.ts';

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
}

export type Answers = Record<string, (args: Record<string, unknown>) => unknown>;

export function fakeBridge(answers: Answers = {}, options: { label?: string; listenDelay?: Promise<void> } = {}) {
  const calls: RecordedCall[] = [];
  const listeners = new Map<string, Set<EventHandler<unknown>>>();
  const bridge = {
    calls,
    invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) as Record<string, unknown> });
      const answer = answers[command];
      if (answer === undefined) return Promise.reject(`unknown command: ${command}`);
      try {
        return Promise.resolve(answer(args) as T);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    async listen<T>(event: string, handler: EventHandler<T>) {
      await options.listenDelay;
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler as EventHandler<unknown>);
      return () => set.delete(handler as EventHandler<unknown>);
    },
    emitted: [] as Array<{ label: string | null; event: string; payload: unknown }>,
    emit(event: string, payload?: unknown): Promise<void> {
      bridge.emitted.push({ label: null, event, payload });
      return Promise.resolve();
    },
    emitTo(label: string, event: string, payload?: unknown): Promise<void> {
      bridge.emitted.push({ label, event, payload });
      return Promise.resolve();
    },
    windowLabel: () => options.label ?? 'main',
    isShellPresent: () => true,
    send(event: string, payload: unknown) {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload } as BridgeEvent<unknown>);
    },
    listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
  };
  return bridge satisfies Bridge & Record<string, unknown>;
}
