// One translation job: a bar per target language fed by the job's event stream, with cancel and
// retry of the failed items. Everything is read from the server, so a reload or a second tab
// shows the same job.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useShell, useTitle } from './app';
import { refreshTokens } from './api';
import { Job, cancelJob, eventsPath, readJob, retryFailed } from './jobs';
import { languageName } from './names';
import { follow } from './router';

// The per-language figures come from the items: read again at most this often while events come.
const ITEMS_REFRESH_MS = 1000;
const STREAM_RETRY_MS = 3000;

export interface LangProgress {
  lang_id: number;
  done: number;
  failed: number;
  remaining: number;
  total: number;
}

export function progressByLang(job: Job): LangProgress[] {
  return job.to_lang_ids.map((id) => {
    const mine = (job.items ?? []).filter((i) => i.lang_id === id);
    const done = mine.filter((i) => i.state === 'done').length;
    const failed = mine.filter((i) => i.state === 'failed').length;
    const remaining = mine.filter((i) => i.state === 'queued' || i.state === 'running').length;
    return { lang_id: id, done, failed, remaining, total: mine.length };
  });
}

// Seconds left at the rate of the work done so far; null before anything is done.
export function secondsLeft(finished: number, remaining: number, elapsedS: number): number | null {
  if (finished === 0 || remaining === 0) return remaining === 0 ? 0 : null;
  return Math.round((elapsedS / finished) * remaining);
}

const clock = (s: number) => {
  const m = Math.floor(s / 60);
  return `${m}:${String(Math.floor(s % 60)).padStart(2, '0')}`;
};

export function JobScreen({ search }: { search: URLSearchParams }) {
  const { t, lang, langs, href } = useShell();
  const id = Number(search.get('id'));
  useTitle(t('jobs.job_title', { id }));
  const [job, setJob] = useState<Job | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [now, setNow] = useState(Date.now());
  // Raised after a retry: the stream ended with the job, and a new one follows the retried items.
  const [round, setRound] = useState(0);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);

  const reload = () => readJob(id).then(setJob).catch((e: Error) => setError(e.message));

  useEffect(() => {
    if (!id) return;
    let last = 0;
    reload();
    // The stream tells when counts change; the items behind each language's bar are read again,
    // no more often than ITEMS_REFRESH_MS.
    const refresh = () => {
      if (pending.current) return;
      const wait = Math.max(0, last + ITEMS_REFRESH_MS - Date.now());
      pending.current = setTimeout(() => {
        pending.current = null;
        last = Date.now();
        reload();
      }, wait);
    };
    const es = new EventSource(eventsPath(id));
    es.addEventListener('progress', (e) => {
      const counts = JSON.parse((e as MessageEvent).data) as Job;
      setJob((cur) => (cur ? { ...cur, ...counts, items: cur.items } : cur));
      refresh();
    });
    es.addEventListener('end', () => {
      es.close();
      if (pending.current) clearTimeout(pending.current);
      pending.current = null;
      reload();
    });
    // A stream refused (an expired session, a restarting server) is not taken up again by the
    // browser: fresh tokens, then a new stream.
    let retry: ReturnType<typeof setTimeout> | null = null;
    es.onerror = () => {
      if (es.readyState !== EventSource.CLOSED || retry) return;
      retry = setTimeout(() => refreshTokens().then(() => setRound((n) => n + 1)), STREAM_RETRY_MS);
    };
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      es.close();
      if (retry) clearTimeout(retry);
      clearInterval(tick);
      if (pending.current) clearTimeout(pending.current);
      pending.current = null;
    };
  }, [id, round]);

  if (!id) return <p class="notice error" role="alert">{t('jobs.no_job')}</p>;
  if (!job) return error ? <p class="notice error" role="alert">{error}</p> : <p role="status">{t('editor.loading')}</p>;

  const name = (lid: number) => {
    const l = langs.find((x) => x.id === lid);
    return l ? languageName(l, lang.iso_code) : String(lid);
  };
  const c = job.counts;
  const remaining = c.queued + c.running;
  const elapsedS = Math.max(0, (now - Date.parse(job.created_at)) / 1000);
  const left = secondsLeft(c.done + c.failed, remaining, elapsedS);
  const act = async (f: () => Promise<Job>) => {
    setBusy(true);
    setError('');
    try {
      await f();
      setRound((n) => n + 1);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="job">
      <h1>{t('jobs.job_title', { id })}</h1>
      <p><a href={href('')} onClick={follow}>{t('editor.to_list')}</a></p>
      <p id="job-state" role="status" aria-live="polite">
        {t(`jobs.state_${job.state === 'running' && remaining === 0 ? 'finished' : job.state}`)}
        {/* The job's end time is not known: time is shown only while it runs. */}
        {remaining > 0 && <>{' · '}{t('jobs.elapsed', { time: clock(elapsedS) })}</>}
        {remaining > 0 && left !== null && <>{' · '}{t('jobs.left', { time: clock(left) })}</>}
        {' · '}{t('jobs.tokens', { tokens: job.tokens?.total ?? 0 })}
      </p>
      <table class="job-langs">
        <thead>
          <tr>
            <th scope="col">{t('jobs.language')}</th>
            <th scope="col">{t('jobs.progress')}</th>
            <th scope="col">{t('jobs.done')}</th>
            <th scope="col">{t('jobs.failed')}</th>
            <th scope="col">{t('jobs.remaining')}</th>
          </tr>
        </thead>
        <tbody>
          {progressByLang(job).map((p) => (
            <tr key={p.lang_id} data-lang={p.lang_id}>
              <th scope="row">{name(p.lang_id)}</th>
              <td><progress max={p.total || 1} value={p.done + p.failed} aria-label={name(p.lang_id)} /></td>
              <td class="num done">{p.done}</td>
              <td class="num failed">{p.failed}</td>
              <td class="num remaining">{p.remaining}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {(job.items ?? []).some((i) => i.state === 'failed') && (
        <ul class="job-errors">
          {(job.items ?? []).filter((i) => i.state === 'failed').map((i) => (
            <li key={i.item_id}>{t('jobs.item_failed', { product: i.product_id, lang: name(i.lang_id), error: i.error ?? '' })}</li>
          ))}
        </ul>
      )}
      {error && <p class="notice error" role="alert">{error}</p>}
      <p class="actions">
        <button type="button" class="secondary" disabled={busy || job.state !== 'running' || remaining === 0} onClick={() => act(() => cancelJob(id))}>{t('jobs.cancel')}</button>
        <button type="button" class="secondary" disabled={busy || c.failed === 0} onClick={() => act(() => retryFailed(id))}>{t('jobs.retry_failed')}</button>
        <a href={href('review', `job=${id}`)} onClick={follow}>{t('jobs.to_review')}</a>
      </p>
    </section>
  );
}
