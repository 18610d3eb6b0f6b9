// The earlier texts of the open row, newest first; any of them can be made the current texts
// again (what it replaces is kept as a revision in turn).
import { useEffect, useState } from 'preact/hooks';
import { useShell } from './app';
import { EDITABLE, Record15, Revision, RowIds, listRevisions, restoreRevision } from './catalogue';

export function Revisions(props: {
  row: RowIds;
  // Changes whenever the row was saved here, so that an open list shows the new revision.
  tick: number;
  dirty: boolean;
  onRestored: (r: Record15, etag: string, message: string) => void;
}) {
  const { t, lang } = useShell();
  const [open, setOpen] = useState(false);
  const [list, setList] = useState<Revision[] | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(0);

  useEffect(() => {
    if (!open) return;
    const ctl = new AbortController();
    setError('');
    listRevisions(props.row, ctl.signal)
      .then(setList)
      .catch((e: Error) => {
        if (!ctl.signal.aborted) setError(e.message);
      });
    return () => ctl.abort();
  }, [open, props.tick]);

  const when = (iso: string) => {
    const d = new Date(iso);
    return Number.isNaN(d.getTime()) ? iso : d.toLocaleString(lang.iso_code);
  };

  const restore = async (r: Revision) => {
    if (props.dirty && !confirm(t('revisions.restore_unsaved'))) return;
    setBusy(r.revision_id);
    setError('');
    try {
      const done = await restoreRevision(r.revision_id);
      props.onRestored(done.record, done.etag, done.message);
      setList(await listRevisions(props.row));
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(0);
    }
  };

  return (
    <section class="revisions" aria-labelledby="revisions-title">
      <h2 id="revisions-title">{t('revisions.title')}</h2>
      <button type="button" class="secondary" aria-expanded={open} aria-controls="revisions-list" onClick={() => setOpen(!open)}>
        {t(open ? 'revisions.hide' : 'revisions.show')}
      </button>
      {error && <p class="notice error" role="alert">{error}</p>}
      {open && (
        <div id="revisions-list">
          {list === null && !error && <p role="status" aria-busy="true">{t('editor.loading')}</p>}
          {list?.length === 0 && <p class="hint">{t('revisions.none')}</p>}
          {list && list.length > 0 && (
            <ol class="revision-list">
              {list.map((r) => (
                <li key={r.revision_id} data-revision={r.revision_id}>
                  <details>
                    <summary>
                      {t('revisions.entry', { when: when(r.created_at), who: r.customer_email || String(r.customer_id), how: t(`revisions.route_${r.route}`) })}
                    </summary>
                    <dl>
                      {EDITABLE.map((k) => (
                        <div key={k}>
                          <dt>{t(`editor.field_${k}`)}</dt>
                          <dd data-field={k}>{String(r.texts[k] ?? '')}</dd>
                        </div>
                      ))}
                    </dl>
                  </details>
                  <button type="button" disabled={busy !== 0} aria-busy={busy === r.revision_id} onClick={() => void restore(r)}>
                    {t('revisions.restore')}
                  </button>
                </li>
              ))}
            </ol>
          )}
        </div>
      )}
    </section>
  );
}
