// Language names in the interface's own language, from the browser's data for the iso codes; the
// shop's name of the language where the browser has none.
import { Language } from './api';

const cache = new Map<string, Intl.DisplayNames | null>();

function displayNames(uiIso: string): Intl.DisplayNames | null {
  if (!cache.has(uiIso)) {
    try {
      cache.set(uiIso, new Intl.DisplayNames([uiIso], { type: 'language', fallback: 'none' }));
    } catch {
      cache.set(uiIso, null);
    }
  }
  return cache.get(uiIso)!;
}

export function languageName(l: Pick<Language, 'iso_code' | 'name'>, uiIso: string): string {
  const n = displayNames(uiIso)?.of(l.iso_code);
  if (!n) return l.name;
  return n.charAt(0).toLocaleUpperCase(uiIso) + n.slice(1);
}
