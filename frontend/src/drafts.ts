// Unsaved edits kept in this browser, so that an expired session or a closed tab loses nothing:
// one entry per person and row, dropped when the row is saved or the edit discarded.
import { Draft, LangState } from './catalogue';

const PREFIX = 'tm-draft:';
const RETURN_KEY = 'tm-return-to';

// A translation of the row not saved yet: its target language, the target's texts and version as
// they were when it was made, the translated texts as edited, where they came from.
export interface KeptTranslation {
  to: string;
  toState: LangState;
  base: Draft;
  etag: string;
  draft: Draft;
  sourceDigest: string;
  saved: boolean;
}

export interface Kept {
  draft: Draft;
  // The texts the edit started from, to tell changed fields and to send the right version.
  base: Draft;
  etag: string;
  // A row that did not exist yet: its Friendly URL and keywords belong to the edit.
  extra?: Record<string, string>;
  translation?: KeptTranslation;
  savedAt: string;
}

const keyOf = (user: number, row: string) => `${PREFIX}${user}:${row}`;

export function keepDraft(user: number, row: string, k: Omit<Kept, 'savedAt'>) {
  try {
    localStorage.setItem(keyOf(user, row), JSON.stringify({ ...k, savedAt: new Date().toISOString() }));
  } catch {
    // A full or refused storage: the edit still lives in the page.
  }
}

export function keptDraft(user: number, row: string): Kept | null {
  try {
    const text = localStorage.getItem(keyOf(user, row));
    return text ? (JSON.parse(text) as Kept) : null;
  } catch {
    return null;
  }
}

export function dropDraft(user: number, row: string) {
  try {
    localStorage.removeItem(keyOf(user, row));
  } catch {
    // nothing kept
  }
}

// Every draft of that person (signing out on purpose discards them).
export function dropAllDrafts(user: number) {
  try {
    for (const k of Object.keys(localStorage)) if (k.startsWith(keyOf(user, ''))) localStorage.removeItem(k);
  } catch {
    // nothing kept
  }
}

// The address to come back to after signing in again, for this tab only.
export function rememberReturn(address: string) {
  sessionStorage.setItem(RETURN_KEY, address);
}

export function takeReturn(): string | null {
  const a = sessionStorage.getItem(RETURN_KEY);
  sessionStorage.removeItem(RETURN_KEY);
  return a;
}
