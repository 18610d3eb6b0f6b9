// The front end's own texts: scope "Frontend" of the server's translations, one language at a time.
import { items, query } from './api';

export const SCOPE = 'Frontend';
export type Texts = Record<string, Record<string, string>>;

type TranslationTree = Record<string, Record<string, Texts>>;

export async function loadTexts(langId: number): Promise<Texts> {
  const tree = await items<TranslationTree>(`/api/v1/translations?${query({ lang_id: langId, scope: SCOPE })}`);
  return tree[String(langId)]?.[SCOPE] ?? {};
}

// "component.key" looked up; the key itself when the text is missing, so a gap shows, not breaks.
export function translator(texts: Texts) {
  return (key: string, vars?: Record<string, string | number>): string => {
    const dot = key.indexOf('.');
    let text = texts[key.slice(0, dot)]?.[key.slice(dot + 1)] ?? key;
    if (vars) for (const [k, v] of Object.entries(vars)) text = text.replaceAll(`{${k}}`, String(v));
    return text;
  };
}
export type T = ReturnType<typeof translator>;

// How long the language choice is kept in the browser.
const LANG_COOKIE_MAX_AGE_S = 365 * 24 * 3600;

export function setLangCookie(id: number) {
  document.cookie = `lang_id=${id}; Path=/; Max-Age=${LANG_COOKIE_MAX_AGE_S}; SameSite=Lax`;
}

export function cookie(name: string): string | undefined {
  for (const part of document.cookie.split(';')) {
    const [k, ...v] = part.trim().split('=');
    if (k === name) return decodeURIComponent(v.join('='));
  }
  return undefined;
}
