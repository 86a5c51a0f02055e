// Keyboard movement shared by the page menus, dialogs and the app select, and the small timing
// rules of list placeholders and long names that slide sideways.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from 'react';

// The index `step` enabled places away from `from`, wrapping at both ends; -1 when nothing is
// enabled. From -1 a step forward lands on the first enabled index and a step back on the last.
export function stepEnabled(count: number, from: number, step: 1 | -1, enabled: (index: number) => boolean): number {
  for (let moved = 1; moved <= count; moved += 1) {
    const start = from < 0 ? (step === 1 ? -1 : count) : from;
    const index = (((start + step * moved) % count) + count) % count;
    if (enabled(index)) return index;
  }
  return -1;
}

export function edgeEnabled(count: number, edge: 'first' | 'last', enabled: (index: number) => boolean): number {
  return stepEnabled(count, -1, edge === 'first' ? 1 : -1, enabled);
}

// Where a menu key moves the highlight (or focus) among `count` items; null for other keys.
export function menuKeyIndex(key: string, count: number, current: number, enabled: (index: number) => boolean): number | null {
  if (key === 'ArrowDown') return stepEnabled(count, current, 1, enabled);
  if (key === 'ArrowUp') return stepEnabled(count, current, -1, enabled);
  if (key === 'Home') return edgeEnabled(count, 'first', enabled);
  if (key === 'End') return edgeEnabled(count, 'last', enabled);
  return null;
}

// Up, Down, Home and End among a menu's enabled items, focus wrapping around.
export function moveMenuFocus(event: ReactKeyboardEvent<HTMLElement>, menu: HTMLElement | null): void {
  if (menu === null) return;
  const items = [...menu.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')];
  const current = items.indexOf(document.activeElement as HTMLButtonElement);
  const target = menuKeyIndex(event.key, items.length, current, (index) => !items[index]?.disabled);
  if (target === null) return;
  event.preventDefault();
  if (target >= 0) items[target]?.focus();
}

const FOCUSABLE = 'button, input, textarea, select, [tabindex]:not([tabindex="-1"])';

function focusables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => !(element as HTMLButtonElement).disabled && !element.hidden && element.closest('[hidden]') === null,
  );
}

// Tab and Shift+Tab cycle within the container's enabled controls instead of leaving a modal.
export function keepTabInside(event: ReactKeyboardEvent<HTMLElement>, container: HTMLElement | null): void {
  if (event.key !== 'Tab' || container === null) return;
  const items = focusables(container);
  event.preventDefault();
  if (items.length === 0) return;
  const current = items.indexOf(document.activeElement as HTMLElement);
  const target = stepEnabled(items.length, current, event.shiftKey ? -1 : 1, () => true);
  items[target]?.focus();
}

// Focus goes back to whatever held it before the component mounted once it unmounts.
export function useFocusReturn(): void {
  const before = useRef<Element | null>(typeof document === 'undefined' ? null : document.activeElement);
  useEffect(() => {
    const element = before.current;
    return () => {
      if (element instanceof HTMLElement && element.isConnected) element.focus();
    };
  }, []);
}

// True once `on` has held for `ms` without a break, so quick loads show no placeholders.
export function useDelayedFlag(on: boolean, ms: number): boolean {
  const [late, setLate] = useState(false);
  useEffect(() => {
    if (!on) {
      setLate(false);
      return undefined;
    }
    const timer = setTimeout(() => setLate(true), ms);
    return () => clearTimeout(timer);
  }, [on, ms]);
  return on && late;
}

// Seconds a name wider than its cell takes to slide through its overflow.
export function sidewaysSeconds(overflowPx: number): number {
  return Math.max(2.4, Math.min(6.5, 1.8 + overflowPx / 30));
}

// Measures how far a name overflows its cell and keeps the sliding variables on the element:
// `--{prefix}-distance` and `--{prefix}-duration`, as the element's style sheet names them.
export function useSidewaysSlide(ref: RefObject<HTMLElement | null>, text: string, prefix = 'slide'): void {
  useEffect(() => {
    const element = ref.current;
    if (element === null) return undefined;
    const measure = () => {
      const overflow = element.scrollWidth - element.clientWidth;
      if (overflow > 0) {
        element.dataset.overflow = String(overflow);
        element.style.setProperty(`--${prefix}-distance`, `${-overflow}px`);
        element.style.setProperty(`--${prefix}-duration`, `${sidewaysSeconds(overflow)}s`);
      } else {
        delete element.dataset.overflow;
        element.style.removeProperty(`--${prefix}-distance`);
        element.style.removeProperty(`--${prefix}-duration`);
      }
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref, text, prefix]);
}
