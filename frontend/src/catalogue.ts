// Calls of the catalogue routes: the product list, one row's texts with its version, saves that
// name the version they started from, new rows of a language, and the revisions of a row.
import { ApiError, PRODUCTS, query, request } from './api';

export const EDITABLE = [
  'name', 'meta_title', 'meta_description', 'available_now', 'available_later', 'description_short', 'description', 'usage',
] as const;
export const READ_ONLY = ['product_id', 'shop_id', 'lang_id', 'link_rewrite', 'meta_keywords', 'delivery_in_stock', 'delivery_out_stock'] as const;
// What a new row of a language takes besides the savable fields.
export const CREATE_EXTRA = ['link_rewrite', 'meta_keywords'] as const;
export const MARKUP = new Set<string>(['description', 'description_short', 'usage']);

export type Editable = (typeof EDITABLE)[number];
export type Record15 = Record<Editable | (typeof READ_ONLY)[number], string | number>;
export type Draft = Record<Editable, string>;

export const draftOf = (r: Partial<Record15>): Draft => Object.fromEntries(EDITABLE.map((k) => [k, String(r[k] ?? '')])) as Draft;
export const changedFields = (d: Draft, base: Draft) => EDITABLE.filter((k) => d[k] !== base[k]);

// "unknown": a product the list does not know yet.
export type LangState = 'missing' | 'present' | 'outdated' | 'unknown';

export interface ListItem {
  product_id: number;
  shop_id: number;
  name: string;
  name_lang_id: number;
  languages: { lang_id: number; iso_code: string; state: LangState }[];
}

export interface ListQuery {
  shop: string;
  q: string;
  state: '' | LangState;
  stateLang: string;
  page: number;
}

export const PER_PAGE = 50;

// The most a page of the list may hold.
const MAX_PER_PAGE = 200;

export async function listProducts(f: ListQuery, uiLang: number, signal?: AbortSignal, perPage = PER_PAGE) {
  const params: Record<string, string | number> = { shop_id: f.shop, lang_id: uiLang, page: f.page, per_page: perPage };
  if (f.q.trim()) params.q = f.q.trim();
  if (f.state && f.stateLang) params[`${f.state}_in`] = f.stateLang;
  const { data } = await request<{ items: ListItem[]; count: number }>('GET', `/api/v1/restricted/products?${query(params)}`, { signal });
  return { items: data.items ?? [], count: data.count ?? 0 };
}

// One product of a shop as the list sees it: its name and each language's state; null when the
// list does not have it. Digits also match names, which come in id order: the product itself is on
// the first page unless a great many products with smaller ids carry its number in their names.
export async function findProduct(shop: string, product: string, uiLang: number, signal?: AbortSignal): Promise<ListItem | null> {
  const { items } = await listProducts({ shop, q: product, state: '', stateLang: '', page: 1 }, uiLang, signal, MAX_PER_PAGE);
  return items.find((i) => String(i.product_id) === product) ?? null;
}

export interface RowIds {
  shop: string;
  product: string;
  lang: string;
}

const idsOf = (r: RowIds) => ({ productID: r.product, productShopID: r.shop, productLangID: r.lang });

// A row's texts and the version they were read at.
export interface Versioned {
  record: Record15;
  etag: string;
}

export async function readRow(r: RowIds, signal?: AbortSignal): Promise<Versioned> {
  const a = await request<Record15>('GET', `${PRODUCTS}/get-product-description?${query(idsOf(r))}`, { signal });
  return { record: a.data, etag: a.headers.get('ETag') ?? '' };
}

// Where a translation's texts came from: the source language and the digest of its texts as read.
export interface Provenance {
  sourceLang: string;
  sourceDigest: string;
}

const provenanceParams = (p?: Provenance): Record<string, string> =>
  p ? { sourceLangID: p.sourceLang, ...(p.sourceDigest ? { sourceDigest: p.sourceDigest } : {}) } : {};

// A conflict: the row changed since it was read; the server sends the current texts.
export class Conflict extends Error {
  constructor(
    message: string,
    readonly current: Record15,
  ) {
    super(message);
  }
}

function conflictOf(e: unknown): unknown {
  if (e instanceof ApiError && e.status === 409) {
    const items = (e.data as { items?: Record15 } | undefined)?.items;
    if (items && typeof items === 'object') return new Conflict(e.message, items);
  }
  return e;
}

// Saves the given fields; etag, when known, makes the save refuse a row changed meanwhile. The
// answer's message and the row's new version.
export async function saveRow(r: RowIds, fields: Partial<Draft>, etag: string, from?: Provenance) {
  try {
    const a = await request<{ message: string }>('POST', `${PRODUCTS}/save-product-description?${query({ ...idsOf(r), ...provenanceParams(from) })}`, {
      body: fields,
      headers: etag ? { 'If-Match': etag } : {},
    });
    return { message: a.data.message, etag: a.headers.get('ETag') ?? '' };
  } catch (e) {
    throw conflictOf(e);
  }
}

// The row in an answer: the record itself, or the envelope's items; the envelope's message if any.
function rowOf(data: unknown): { record: Record15; message: string } {
  const o = (data ?? {}) as { items?: Record15; message?: string };
  const record = o.items && typeof o.items === 'object' ? o.items : (data as Record15);
  return { record, message: typeof o.message === 'string' ? o.message : '' };
}

export async function createRow(r: RowIds, fields: Record<string, string>, from?: Provenance) {
  const a = await request<unknown>('POST', `${PRODUCTS}/create-product-language?${query({ ...idsOf(r), ...provenanceParams(from) })}`, {
    body: fields,
  });
  return { ...rowOf(a.data), etag: a.headers.get('ETag') ?? '' };
}

export async function translateRow(r: RowIds, to: string, signal: AbortSignal) {
  const a = await request<Record15>('GET', `${PRODUCTS}/translate-product-description?${query({ productID: r.product, productShopID: r.shop, productFromLangID: r.lang, productToLangID: to })}`, { signal });
  return { record: a.data, sourceDigest: a.headers.get('X-Source-Digest') ?? '' };
}

export interface Revision {
  revision_id: number;
  created_at: string;
  customer_id: number;
  customer_email: string;
  route: string;
  texts: Partial<Record15>;
}

export async function listRevisions(r: RowIds, signal?: AbortSignal) {
  const a = await request<{ items: Revision[] }>('GET', `${PRODUCTS}/revisions?${query(idsOf(r))}`, { signal });
  return a.data.items ?? [];
}

export async function restoreRevision(id: number) {
  const a = await request<unknown>('POST', `${PRODUCTS}/restore-revision?${query({ revisionID: id })}`);
  return { ...rowOf(a.data), etag: a.headers.get('ETag') ?? '' };
}
