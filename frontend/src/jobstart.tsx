// Starting a translation job from the product list: the chosen products, or every product the
// list's state filter finds, into the chosen languages.
import { useState } from 'preact/hooks';
import { useShell } from './app';
import { ListQuery } from './catalogue';
import { JobRequest, startJob } from './jobs';
import { languageName } from './names';
import { navigate } from './router';

export function JobStart({ f, selected, found, clear }: { f: ListQuery; selected: number[]; found: number; clear: () => void }) {
  const { t, lang, langs, href } = useShell();
  const [from, setFrom] = useState(String(langs.find((l) => l.is_default)?.id ?? langs[0].id));
  const [to, setTo] = useState<number[]>([]);
  // "filter": every product the list's filter finds, not only the ones ticked.
  const byFilter = f.state === 'missing' || f.state === 'outdated';
  const [all, setAll] = useState(false);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const useFilter = all && byFilter;
  const products = useFilter ? found : selected.length;
  const targets = to.filter((id) => String(id) !== from);
  const itemCount = products * targets.length;

  const start = async () => {
    const r: JobRequest = { shop_id: Number(f.shop), from_lang_id: Number(from), to_lang_ids: targets };
    if (useFilter) {
      r.filter = { ...(f.q.trim() ? { q: f.q.trim() } : {}), [`${f.state}_in`]: Number(f.stateLang) };
    } else r.product_ids = selected;
    setBusy(true);
    setError('');
    try {
      const job = await startJob(r);
      clear();
      navigate(href('job', `id=${job.job_id}`));
    } catch (e) {
      setError((e as Error).message);
      setBusy(false);
    }
  };

  const name = (id: number) => languageName(langs.find((l) => l.id === id)!, lang.iso_code);
  return (
    <section class="card job-start" aria-labelledby="job-start-title">
      <h2 id="job-start-title">{t('jobs.start_title')}</h2>
      {byFilter && (
        <p class="field">
          <label>
            <input type="checkbox" checked={all} onChange={(e) => setAll((e.currentTarget as HTMLInputElement).checked)} />
            {' '}{t(`jobs.all_${f.state}`, { lang: name(Number(f.stateLang)), count: found })}
          </label>
        </p>
      )}
      <p class="field">
        <label for="job-from">{t('jobs.from')}</label>
        <select id="job-from" value={from} onChange={(e) => setFrom((e.currentTarget as HTMLSelectElement).value)}>
          {langs.map((l) => <option key={l.id} value={String(l.id)}>{name(l.id)}</option>)}
        </select>
      </p>
      <fieldset>
        <legend>{t('jobs.to')}</legend>
        {langs.filter((l) => String(l.id) !== from).map((l) => (
          <label key={l.id} class="check">
            <input type="checkbox" checked={to.includes(l.id)}
              onChange={(e) => {
                const on = (e.currentTarget as HTMLInputElement).checked;
                setTo((cur) => (on ? [...cur, l.id] : cur.filter((x) => x !== l.id)));
              }} />
            {' '}{name(l.id)}
          </label>
        ))}
      </fieldset>
      <p role="status">{t('jobs.item_count', { products, langs: targets.length, items: itemCount })}</p>
      {error && <p class="notice error" role="alert">{error}</p>}
      <button type="button" disabled={busy || itemCount === 0} onClick={start}>{t('jobs.start')}</button>
    </section>
  );
}
