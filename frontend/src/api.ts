// Calls of the server's API. The access token lives in an HttpOnly cookie, so requests only carry
// the cookies; a 401 asks for fresh tokens once and repeats the call.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    // The answer's body, for the refusals that carry data (a conflict names the current texts).
    readonly data?: unknown,
  ) {
    super(message);
  }
}

export interface Language {
  id: number;
  name: string;
  iso_code: string;
  lang_code: string;
  is_default: boolean;
  active: boolean;
  flag: string;
  rtl: boolean;
}

export interface Settings {
  app: { name: string; environment: string; base_url: string; password_regex: string };
  features: { email_enabled: boolean; oauth_google: boolean };
}

export interface UserSession {
  user_id: number;
  email: string;
  role: string;
  first_name: string;
  last_name: string;
  lang: string;
}

export interface AuthResponse {
  access_token: string;
  token_type: string;
  expires_in: number;
  user: UserSession;
}

export const AUTH = '/api/v1/public/auth';
export const PRODUCTS = '/api/v1/restricted/product-description';

// Shown when an answer carries no text of the server's (a proxy's error page, a lost connection).
let fallbackMessage = 'The server could not be reached';
export function setFallbackMessage(text: string) {
  fallbackMessage = text;
}

// Called when a refused call could not be repeated with fresh tokens.
let onSignedOut: () => void = () => {};
export function setSignedOutHandler(f: () => void) {
  onSignedOut = f;
}

type Body = Record<string, unknown> | undefined;

export interface Options {
  body?: Body;
  headers?: Record<string, string>;
  // Aborted when the answer is no longer wanted (the user went to another product).
  signal?: AbortSignal;
}

interface Answer {
  status: number;
  data: unknown;
  headers: Headers;
}

async function send(method: string, path: string, opts: Options): Promise<Answer> {
  let res: Response;
  const { body, signal } = opts;
  try {
    res = await fetch(path, {
      method,
      credentials: 'same-origin',
      headers: { ...(body ? { 'Content-Type': 'application/json' } : {}), Accept: 'application/json', ...opts.headers },
      body: body ? JSON.stringify(body) : undefined,
      signal,
    });
  } catch (e) {
    if (signal?.aborted) throw e;
    throw new ApiError(0, fallbackMessage);
  }
  const type = res.headers.get('Content-Type') ?? '';
  if (!type.includes('application/json')) {
    // A path without a route answers with the page itself: no such operation on this server.
    throw new ApiError(res.ok ? 404 : res.status, fallbackMessage);
  }
  let data: unknown;
  try {
    data = await res.json();
  } catch {
    throw new ApiError(res.status, fallbackMessage);
  }
  return { status: res.status, data, headers: res.headers };
}

function errorText(data: unknown): string {
  if (data && typeof data === 'object') {
    const o = data as Record<string, unknown>;
    if (typeof o.error === 'string' && o.error) return o.error;
    if (typeof o.message === 'string' && o.message) return o.message;
  }
  return fallbackMessage;
}

let refreshing: Promise<boolean> | null = null;

// One refresh at a time, shared by every call that met a 401 meanwhile.
export function refreshTokens(): Promise<boolean> {
  refreshing ??= send('POST', `${AUTH}/refresh`, {})
    .then((r) => r.status === 200)
    .catch(() => false)
    .finally(() => {
      refreshing = null;
    });
  return refreshing;
}

// A 401 of the sign-in routes is their answer (wrong password, dead link), not an expired session.
const mayRefresh = (path: string) => path === `${AUTH}/me` || !path.startsWith(`${AUTH}/`);

// A call with its answer's headers (ETag and the like).
export async function request<T>(method: string, path: string, opts: Options = {}): Promise<{ data: T; headers: Headers; status: number }> {
  let r = await send(method, path, opts);
  if (r.status === 401 && mayRefresh(path)) {
    if (await refreshTokens()) r = await send(method, path, opts);
    if (r.status === 401) {
      onSignedOut();
      throw new ApiError(401, errorText(r.data));
    }
  }
  if (r.status < 200 || r.status >= 300) throw new ApiError(r.status, errorText(r.data), r.data);
  return { data: r.data as T, headers: r.headers, status: r.status };
}

export async function call<T>(method: string, path: string, body?: Body): Promise<T> {
  return (await request<T>(method, path, { body })).data;
}

// The envelope of the general routes: message, items, count.
export async function items<T>(path: string): Promise<T> {
  const data = await call<{ items?: T }>('GET', path);
  if (data.items === undefined) throw new ApiError(500, fallbackMessage);
  return data.items;
}

export const query = (params: Record<string, string | number>) =>
  new URLSearchParams(Object.entries(params).map(([k, v]) => [k, String(v)])).toString();
