// Where the app select's list opens: below the button unless that side is too small and the
// other larger (or the side is locked), as wide as the button, its variant's minimum or its
// widest option, kept inside the viewport.

export type SelectVariant = 'default' | 'settings' | 'compact' | 'overlay';
export type SelectAlign = 'end' | 'start' | 'center';

export interface PlacementInput {
  button: { top: number; bottom: number; left: number; right: number; width: number };
  viewport: { width: number; height: number };
  optionCount: number;
  variant?: SelectVariant;
  preferred?: 'bottom' | 'top';
  locked?: boolean;
  minWidth?: number;
  // The list's own width at its widest option: narrower, the list would scroll sideways.
  contentWidth?: number;
  align?: SelectAlign;
}

export interface Placement {
  side: 'bottom' | 'top';
  left: number;
  width: number;
  // The list's top edge when below, its bottom edge (from the viewport top) when above.
  edge: number;
  maxHeight: number;
}

const MAX_LIST = 248;
const MIN_WIDTH: Record<SelectVariant, number> = { settings: 168, compact: 146, default: 156, overlay: 156 };

export function listHeightNeeded(optionCount: number): number {
  return Math.min(MAX_LIST, 14 + 34 * optionCount + 2 * Math.max(0, optionCount - 1));
}

export function placeList(input: PlacementInput): Placement {
  const { button, viewport } = input;
  const below = Math.max(0, viewport.height - button.bottom - 15);
  const above = Math.max(0, button.top - 15);
  const needed = listHeightNeeded(input.optionCount);
  const preferred = input.preferred ?? 'bottom';
  const preferredSpace = preferred === 'bottom' ? below : above;
  const otherSpace = preferred === 'bottom' ? above : below;
  const side = !input.locked && preferredSpace < needed && otherSpace > preferredSpace ? (preferred === 'bottom' ? 'top' : 'bottom') : preferred;
  const variant = input.variant ?? 'default';
  const width = Math.min(Math.max(button.width, input.minWidth ?? MIN_WIDTH[variant], Math.ceil(input.contentWidth ?? 0)), viewport.width - 16);
  const align = input.align ?? (variant === 'overlay' ? 'center' : 'end');
  let left = align === 'start' ? button.left : align === 'center' ? button.left + (button.width - width) / 2 : button.right - width;
  left = Math.min(Math.max(left, 8), viewport.width - 8 - width);
  const space = side === 'bottom' ? below : above;
  return {
    side,
    left,
    width,
    edge: side === 'bottom' ? button.bottom + 7 : button.top - 7,
    maxHeight: Math.min(MAX_LIST, space),
  };
}
