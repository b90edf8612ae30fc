// The two floating primitives of the annotation area: a popover anchored to a rectangle of the
// page, and a full-window modal dialog.
import { useLayoutEffect, useEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { placePopover, type AnchorRect } from './place';
import { insideFloatOrLater, pushFloat, trapTab } from './stack';
import './popover.css';

const stop = (e: { stopPropagation(): void }) => e.stopPropagation();

export function Popover({ anchor, side = 'above', gap = 10, label, className, onClose, children }: {
  anchor: AnchorRect; side?: 'above' | 'below'; gap?: number; label: string; className?: string;
  onClose: () => void; children?: ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number; below: boolean } | null>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      const r = el.getBoundingClientRect();
      setPlace(placePopover(anchor, { width: r.width, height: r.height }, { width: window.innerWidth, height: window.innerHeight }, side, gap));
    };
    measure();
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, [anchor.left, anchor.top, anchor.right, anchor.bottom, side, gap]);

  useEffect(() => {
    const self = { el: () => box.current, close: () => closeRef.current() };
    const pop = pushFloat(self);
    const onPress = (e: PointerEvent) => {
      if (!insideFloatOrLater(self, e.target as Node)) closeRef.current();
    };
    // The press that opened the popover must not close it: listen from the next turn on.
    const timer = setTimeout(() => document.addEventListener('pointerdown', onPress, true), 0);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('pointerdown', onPress, true);
      pop();
    };
  }, []);

  const classes = ['an-float', place?.below ? 'is-below' : '', className ?? ''].filter(Boolean).join(' ');
  return createPortal(
    <div ref={box} className={classes} role="dialog" aria-label={label}
      style={{ left: place?.left ?? 0, top: place?.top ?? 0, visibility: place ? 'visible' : 'hidden' }}
      onPointerDown={stop} onMouseDown={stop} onClick={stop} onKeyDown={(e) => e.key !== 'Escape' && e.stopPropagation()}>
      {children}
    </div>,
    document.body,
  );
}

export function Modal({ label, className, onClose, onKeyDown, children }: {
  label: string; className?: string; onClose: () => void; onKeyDown?: (e: React.KeyboardEvent) => void; children?: ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const el = box.current!;
    if (!el.contains(document.activeElement)) (el.querySelector<HTMLElement>('[autofocus]') ?? el).focus();
    const pop = pushFloat({ el: () => box.current, close: () => closeRef.current() });
    return () => {
      pop();
      if (before?.isConnected) before.focus();
    };
  }, []);

  return createPortal(
    <div className="an-modal-scrim"
      onPointerDown={(e) => {
        e.stopPropagation();
        if (e.target === e.currentTarget) closeRef.current();
      }}
      onMouseDown={stop} onClick={stop}>
      <div ref={box} className={`an-modal${className ? ` ${className}` : ''}`} role="dialog" aria-modal="true" aria-label={label}
        tabIndex={-1}
        onKeyDown={(e) => {
          if (e.key === 'Escape') return;
          onKeyDown?.(e);
          e.stopPropagation();
          if (e.key === 'Tab') trapTab(box.current!, e);
        }}>
        {children}
      </div>
    </div>,
    document.body,
  );
}
