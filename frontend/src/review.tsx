// The review of a job's translations: each draft beside its source, rendered or as markup, to be
// edited, approved or rejected; and every clean draft of the job approved at once.
import { useEffect, useState } from 'preact/hooks';
import { useShell, useTitle } from './app';
import { ApiError } from './api';
import { EDITABLE, MARKUP, Record15, readRow } from './catalogue';
import { TranslationDraft, approveDraft, approveMany, listDrafts, rejectDraft } from './jobs';
import { languageName } from './names';
import { follow } from './router';

// Scripts and forms stay off in the sandbox, as in the editor's preview.
function Rendered({ html, title }: { html: string; title: string }) {
  return <iframe class="preview" sandbox="" tabIndex={-1} title={title} srcdoc={`<!doctype html><meta charset="utf-8"><body>${html}</body>`} />;
}

// Clean: pending, not outdated; those are the ones approved together.
export const cleanIds = (drafts: TranslationDraft[]) => drafts.filter((d) => d.state === 'pending' && !d.outdated).map((d) => d.draft_id);

export function ReviewScreen({ search }: { search: URLSearchParams }) {
  const { t, href } = useShell();
  const job = Number(search.get('job'));
  useTitle(t('review.title', { id: job }));
  const [drafts, setDrafts] = useState<TranslationDraft[] | null>(null);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [busy, setBusy] = useState(false);

  const load = () => listDrafts(job, 'pending').then((r) => setDrafts(r.items)).catch((e: Error) => setError(e.message));
  useEffect(() => {
    if (job) load();
  }, [job]);

  if (!job) return <p class="notice error" role="alert">{t('jobs.no_job')}</p>;
  const clean = cleanIds(drafts ?? []);
  return (
    <section class="review">
      <h1>{t('review.title', { id: job })}</h1>
      <p><a href={href('job', `id=${job}`)} onClick={follow}>{t('review.to_job')}</a></p>
      {error && <p class="notice error" role="alert">{error}</p>}
      {notice && <p class="notice ok" role="status">{notice}</p>}
      {drafts === null && !error && <p role="status">{t('editor.loading')}</p>}
      {drafts && drafts.length === 0 && <p class="hint">{t('review.none')}</p>}
      {drafts && drafts.length > 0 && (
        <p class="actions">
          <button type="button" disabled={busy || clean.length === 0}
            onClick={async () => {
              setBusy(true);
              setError('');
              try {
                const r = await approveMany(clean);
                setNotice(t('review.approved_many', { count: r.count }));
                await load();
              } catch (e) {
                setError((e as Error).message);
              } finally {
                setBusy(false);
              }
            }}>
            {t('review.approve_clean', { count: clean.length })}
          </button>
        </p>
      )}
      {drafts?.map((d) => <DraftCard key={d.draft_id} draft={d} done={(text) => { setNotice(text); load(); }} />)}
    </section>
  );
}

function DraftCard({ draft, done }: { draft: TranslationDraft; done: (notice: string) => void }) {
  const { t, lang, langs } = useShell();
  const [source, setSource] = useState<Record15 | null>(null);
  const [texts, setTexts] = useState<Record<string, string>>(draft.texts);
  const [asMarkup, setAsMarkup] = useState(false);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [confirmOutdated, setConfirmOutdated] = useState(false);
  const name = (id: number) => {
    const l = langs.find((x) => x.id === id);
    return l ? languageName(l, lang.iso_code) : String(id);
  };
  useEffect(() => {
    const ctl = new AbortController();
    readRow({ shop: String(draft.shop_id), product: String(draft.product_id), lang: String(draft.from_lang_id) }, ctl.signal)
      .then((r) => setSource(r.record))
      .catch((e: Error) => {
        if (!ctl.signal.aborted) setError(e.message);
      });
    return () => ctl.abort();
  }, [draft.draft_id]);

  const fields = EDITABLE.filter((k) => (draft.texts[k] ?? '') !== '' || String(source?.[k] ?? '') !== '');
  const edited = Object.fromEntries(Object.entries(texts).filter(([k, v]) => v !== (draft.texts[k] ?? '')));
  const id = `draft-${draft.draft_id}`;
  const act = async (f: () => Promise<unknown>, text: string) => {
    setBusy(true);
    setError('');
    try {
      await f();
      done(text);
    } catch (e) {
      setError((e as Error).message);
      if (e instanceof ApiError && e.status === 409) setConfirmOutdated(draft.outdated);
      setBusy(false);
    }
  };
  const title = t('review.draft_title', { product: draft.product_id, from: name(draft.from_lang_id), to: name(draft.lang_id) });
  return (
    <article class="card draft" id={id} aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{title}</h2>
      {draft.outdated && <p class="notice warn">{t('review.outdated')}</p>}
      <label class="check">
        <input type="checkbox" checked={asMarkup} onChange={(e) => setAsMarkup((e.currentTarget as HTMLInputElement).checked)} />
        {' '}{t('review.as_markup')}
      </label>
      <table class="side-by-side">
        <thead>
          <tr>
            <th scope="col">{t('review.field')}</th>
            <th scope="col">{name(draft.from_lang_id)}</th>
            <th scope="col">{name(draft.lang_id)}</th>
          </tr>
        </thead>
        <tbody>
          {fields.map((k) => {
            const src = String(source?.[k] ?? '');
            const markup = MARKUP.has(k);
            const fieldId = `${id}-${k}`;
            return (
              <tr key={k}>
                <th scope="row"><label for={fieldId}>{t(`editor.field_${k}`)}</label></th>
                <td class="source">{markup && !asMarkup ? <Rendered html={src} title={t('review.source_of', { field: t(`editor.field_${k}`) })} /> : <pre>{src}</pre>}</td>
                <td class="target">
                  {markup && !asMarkup && <Rendered html={texts[k] ?? ''} title={t('review.translation_of', { field: t(`editor.field_${k}`) })} />}
                  {markup && !asMarkup ? null : markup ? (
                    <textarea id={fieldId} value={texts[k] ?? ''} onInput={(e) => setTexts({ ...texts, [k]: (e.currentTarget as HTMLTextAreaElement).value })} />
                  ) : (
                    <input id={fieldId} value={texts[k] ?? ''} onInput={(e) => setTexts({ ...texts, [k]: (e.currentTarget as HTMLInputElement).value })} />
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {draft.outdated && (
        <label class="check">
          <input type="checkbox" checked={confirmOutdated} onChange={(e) => setConfirmOutdated((e.currentTarget as HTMLInputElement).checked)} />
          {' '}{t('review.confirm_outdated')}
        </label>
      )}
      {error && <p class="notice error" role="alert">{error}</p>}
      <p class="actions">
        <button type="button" disabled={busy}
          onClick={() => act(() => approveDraft(draft.draft_id, Object.keys(edited).length ? edited : undefined, confirmOutdated), t('review.approved', { product: draft.product_id }))}>
          {t('review.approve')}
        </button>
        <button type="button" class="secondary" disabled={busy}
          onClick={() => act(() => rejectDraft(draft.draft_id), t('review.rejected', { product: draft.product_id }))}>
          {t('review.reject')}
        </button>
      </p>
    </article>
  );
}
