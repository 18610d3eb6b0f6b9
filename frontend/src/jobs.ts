// Calls of the translation jobs and their drafts: starting a job, its state and event stream,
// cancel and retry, and the review of its drafts.
import { call, query, request } from './api';

const JOBS = '/api/v1/restricted/translation-jobs';
const DRAFTS = '/api/v1/restricted/translation-drafts';

export type ItemState = 'queued' | 'running' | 'done' | 'failed' | 'cancelled';
export type Counts = Record<ItemState, number>;

export interface JobItem {
  item_id: number;
  product_id: number;
  lang_id: number;
  state: ItemState;
  attempts: number;
  error?: string;
  memory_fields?: string[];
}

export interface Job {
  job_id: number;
  shop_id: number;
  from_lang_id: number;
  to_lang_ids: number[];
  state: 'running' | 'finished' | 'cancelled';
  total: number;
  counts: Counts;
  tokens: { input: number; output: number; total: number };
  created_at: string;
  cancelled_at?: string;
  items?: JobItem[];
}

export interface JobRequest {
  shop_id: number;
  from_lang_id: number;
  to_lang_ids: number[];
  product_ids?: number[];
  filter?: { q?: string; missing_in?: number; outdated_in?: number };
}

export interface TranslationDraft {
  draft_id: number;
  job_id: number;
  product_id: number;
  shop_id: number;
  from_lang_id: number;
  lang_id: number;
  state: 'pending' | 'approved' | 'rejected';
  outdated: boolean;
  texts: Record<string, string>;
  memory_fields?: string[];
}

export const startJob = async (r: JobRequest) => (await call<{ items: Job }>('POST', JOBS, { ...r })).items;

// The job with its items; the per-language figures come from the items, so they are read in
// pages as large as the server allows.
const ITEMS_PER_PAGE = 500;
export async function readJob(id: number, signal?: AbortSignal): Promise<Job> {
  const first = await request<{ items: Job; count: number }>('GET', `${JOBS}/${id}?${query({ page: 1, per_page: ITEMS_PER_PAGE })}`, { signal });
  const job = first.data.items;
  const items = [...(job.items ?? [])];
  for (let page = 2; items.length < first.data.count && (page - 1) * ITEMS_PER_PAGE < first.data.count; page++) {
    const next = await request<{ items: Job }>('GET', `${JOBS}/${id}?${query({ page, per_page: ITEMS_PER_PAGE })}`, { signal });
    const more = next.data.items.items ?? [];
    if (more.length === 0) break;
    items.push(...more);
  }
  return { ...job, items };
}

export const cancelJob = async (id: number) => (await call<{ items: Job }>('POST', `${JOBS}/${id}/cancel`)).items;
export const retryFailed = async (id: number) => (await call<{ items: Job }>('POST', `${JOBS}/${id}/retry-failed`)).items;
export const eventsPath = (id: number) => `${JOBS}/${id}/events`;

export async function listDrafts(job: number, state: string, signal?: AbortSignal) {
  const { data } = await request<{ items: TranslationDraft[]; count: number }>('GET',
    `${DRAFTS}?${query({ job_id: job, ...(state ? { state } : {}), per_page: 200 })}`, { signal });
  return { items: data.items ?? [], count: data.count ?? 0 };
}

export const approveDraft = async (id: number, fields: Record<string, string> | undefined, confirm: boolean) =>
  (await call<{ items: TranslationDraft }>('POST', `${DRAFTS}/${id}/approve${confirm ? '?confirm=true' : ''}`, fields)).items;
export const rejectDraft = async (id: number) => (await call<{ items: TranslationDraft }>('POST', `${DRAFTS}/${id}/reject`)).items;
export const approveMany = async (ids: number[]) =>
  call<{ items: { draft_id: number; approved: boolean; error?: string }[]; count: number }>('POST', `${DRAFTS}/approve`, { ids });
