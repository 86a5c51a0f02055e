// The app select: a combobox button and its list drawn over the page, placed by placeList and
// kept in place while the page scrolls or the window resizes. Focus stays on the button; the
// highlight moves by keys.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { placeList, type Placement, type SelectAlign, type SelectVariant } from './appSelectPlacement.ts';
import { menuKeyIndex, stepEnabled } from './keyboard.ts';

export interface AppSelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export interface AppSelectProps {
  value: string;
  options: readonly AppSelectOption[];
  onChange: (value: string) => void;
  label: string;
  className?: string;
  disabled?: boolean;
  variant?: SelectVariant;
  preferred?: 'bottom' | 'top';
  locked?: boolean;
  minWidth?: number;
  align?: SelectAlign;
}

const LINE_PX = 16;

// How far a wheel turn moves a list of the given height: lines of 16 px, pages of the list.
export function wheelPixels(delta: number, mode: number, listHeight: number): number {
  if (mode === 1) return delta * LINE_PX;
  if (mode === 2) return delta * listHeight;
  return delta;
}

export function AppSelect(props: AppSelectProps) {
  const { value, options, onChange, label, disabled = false } = props;
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(-1);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const button = useRef<HTMLButtonElement | null>(null);
  const list = useRef<HTMLDivElement | null>(null);
  const keyMoved = useRef(false);
  const listId = useId();
  const selectedIndex = options.findIndex((option) => option.value === value);
  const enabled = useCallback((index: number) => options[index] !== undefined && !options[index].disabled, [options]);

  const place = useCallback(() => {
    const rect = button.current?.getBoundingClientRect();
    if (rect === undefined) return;
    setPlacement(
      placeList({
        button: { top: rect.top, bottom: rect.bottom, left: rect.left, right: rect.right, width: rect.width },
        viewport: { width: window.innerWidth, height: window.innerHeight },
        optionCount: options.length,
        variant: props.variant,
        preferred: props.preferred,
        locked: props.locked,
        minWidth: props.minWidth,
        // Unplaced, the list is as wide as its widest option; placed, wider options overflow it.
        contentWidth: list.current?.scrollWidth,
        align: props.align,
      }),
    );
  }, [options.length, props.variant, props.preferred, props.locked, props.minWidth, props.align]);

  useLayoutEffect(() => {
    if (!open) return undefined;
    place();
    window.addEventListener('resize', place);
    // Any scroll, of the page or of a panel holding the button, moves the button.
    window.addEventListener('scroll', place, true);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
    };
  }, [open, place]);

  useEffect(() => {
    if (!open) return undefined;
    const press = (event: PointerEvent) => {
      const target = event.target as Node;
      if (!button.current?.contains(target) && !list.current?.contains(target)) setOpen(false);
    };
    const blur = () => setOpen(false);
    document.addEventListener('pointerdown', press, true);
    window.addEventListener('blur', blur);
    return () => {
      document.removeEventListener('pointerdown', press, true);
      window.removeEventListener('blur', blur);
    };
  }, [open]);

  // A wheel turn scrolls the list itself; the page only sees turns the list could not take.
  useEffect(() => {
    const element = list.current;
    if (!open || element === null) return undefined;
    const wheel = (event: WheelEvent) => {
      const before = element.scrollTop;
      const range = element.scrollHeight - element.clientHeight;
      const next = Math.min(Math.max(before + wheelPixels(event.deltaY, event.deltaMode, element.clientHeight), 0), Math.max(0, range));
      if (next === before) return;
      element.scrollTop = next;
      event.preventDefault();
    };
    element.addEventListener('wheel', wheel, { passive: false });
    return () => element.removeEventListener('wheel', wheel);
  }, [open, placement]);

  useEffect(() => {
    if (!open || !keyMoved.current || highlight < 0) return;
    keyMoved.current = false;
    list.current?.querySelector<HTMLElement>(`[data-index="${highlight}"]`)?.scrollIntoView({ block: 'nearest' });
  }, [open, highlight]);

  const choose = (index: number) => {
    const option = options[index];
    if (option === undefined || option.disabled) return;
    setOpen(false);
    if (option.value !== value) onChange(option.value);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (disabled) return;
    if (!open) {
      if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
      event.preventDefault();
      keyMoved.current = true;
      setHighlight(stepEnabled(options.length, selectedIndex, event.key === 'ArrowDown' ? 1 : -1, enabled));
      setOpen(true);
      return;
    }
    if (event.key === 'Escape' || event.key === 'Tab') {
      if (event.key === 'Escape') {
        event.preventDefault();
        // Closing the list is all this Escape does; the page's own Escape must not see it.
        event.stopPropagation();
      }
      setOpen(false);
      return;
    }
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      choose(highlight);
      return;
    }
    const target = menuKeyIndex(event.key, options.length, highlight, enabled);
    if (target === null) return;
    event.preventDefault();
    keyMoved.current = true;
    setHighlight(target);
  };

  const shown = selectedIndex >= 0 ? (options[selectedIndex]?.label ?? value) : value;
  return (
    <>
      <button
        ref={button}
        type="button"
        role="combobox"
        className={`appSelect${props.className ? ` ${props.className}` : ''}`}
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open && highlight >= 0 ? `${listId}-${highlight}` : undefined}
        data-value={value}
        disabled={disabled}
        onClick={() => {
          if (open) {
            setOpen(false);
            return;
          }
          setHighlight(selectedIndex);
          setOpen(true);
        }}
        onKeyDown={onKeyDown}
      >
        <span className="appSelectValue">{shown}</span>
        <span className="appSelectChevron" aria-hidden="true">
          ▾
        </span>
      </button>
      {open
        ? createPortal(
            <div
              ref={list}
              id={listId}
              role="listbox"
              aria-label={label}
              className={`appSelectList ${props.variant ?? 'default'}`}
              data-side={placement?.side}
              style={
                placement === null
                  ? { visibility: 'hidden', position: 'fixed', width: 'max-content' }
                  : {
                      position: 'fixed',
                      left: placement.left,
                      width: placement.width,
                      maxHeight: placement.maxHeight,
                      ...(placement.side === 'bottom' ? { top: placement.edge } : { bottom: window.innerHeight - placement.edge }),
                    }
              }
            >
              {options.map((option, index) => (
                <div
                  key={option.value}
                  id={`${listId}-${index}`}
                  role="option"
                  data-index={index}
                  aria-selected={option.value === value}
                  aria-disabled={option.disabled ? true : undefined}
                  className={`appSelectOption${index === highlight ? ' highlighted' : ''}`}
                  onPointerMove={() => !option.disabled && setHighlight(index)}
                  // The button keeps focus while the list is used by pointer.
                  onPointerDown={(event) => event.preventDefault()}
                  onClick={() => choose(index)}
                >
                  {option.label}
                </div>
              ))}
            </div>,
            // Inside the window's landmark (its main element), not loose in the body: the list
            // is placed fixed, so where it hangs changes nothing of its place.
            button.current?.closest('main') ?? document.body,
          )
        : null}
    </>
  );
}
