// Paths of the browser's history: /{lang}/{page}?…, with back and forward buttons working.
import { useEffect, useState } from 'preact/hooks';

// Asked before leaving a screen; false keeps the user where they are.
let leaveGuard: (() => boolean) | null = null;
export function setLeaveGuard(g: (() => boolean) | null) {
  leaveGuard = g;
}

// Unsaved work of the open screen, for the questions of sign-out: its discard drops it for good.
let unsaved: { discard: () => void } | null = null;
export function setUnsaved(u: { discard: () => void } | null) {
  unsaved = u;
}
export const hasUnsaved = () => unsaved !== null;
export function discardUnsaved() {
  unsaved?.discard();
  unsaved = null;
}

let current = location.pathname + location.search;
const listeners = new Set<() => void>();

function changed() {
  current = location.pathname + location.search;
  for (const l of listeners) l();
}

window.addEventListener('popstate', () => {
  if (leaveGuard && !leaveGuard()) {
    history.pushState(null, '', current);
    return;
  }
  changed();
});

export function navigate(to: string, opts: { replace?: boolean; force?: boolean } = {}) {
  if (!opts.force && leaveGuard && !leaveGuard()) return;
  if (opts.replace) history.replaceState(null, '', to);
  else history.pushState(null, '', to);
  changed();
}

export function useLocation(): URL {
  const [, setTick] = useState(0);
  useEffect(() => {
    const l = () => setTick((n) => n + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return new URL(current, location.origin);
}

// A link the keyboard and the middle button treat as a link; a plain click stays in the page.
export function follow(e: MouseEvent) {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  const a = e.currentTarget as HTMLAnchorElement;
  e.preventDefault();
  navigate(a.getAttribute('href') ?? '/');
}
