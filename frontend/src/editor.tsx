// The product-description editor: one product's texts in one shop language. An existing row is
// saved field by field against the version it was read at (a change by someone else meanwhile is
// shown, not overwritten); a language without a row starts empty and is created. A machine
// translation into another language belongs to this product and these languages only. Unsaved
// edits are kept in the browser until saved or discarded.
import { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, Language } from './api';
import { useShell, useTitle } from './app';
import {
  CREATE_EXTRA, Conflict, Draft, EDITABLE, Editable, LangState, ListItem, MARKUP, READ_ONLY, Record15, RowIds, Versioned,
  changedFields, createRow, draftOf, findProduct, readRow, saveRow, translateRow,
} from './catalogue';
import { Kept, KeptTranslation as Translation, dropDraft, keepDraft, keptDraft } from './drafts';
import { languageName } from './names';
import { Revisions } from './revisions';
import { follow, navigate, setLeaveGuard, setUnsaved } from './router';

const EMPTY: Draft = draftOf({});
type Extra = Record<(typeof CREATE_EXTRA)[number], string>;
const NO_EXTRA: Extra = { link_rewrite: '', meta_keywords: '' };

// A markup field as the shop would show it; scripts and forms stay off in the sandbox, and the
// frame is no Tab stop of its own.
function Preview({ html, title }: { html: string; title: string }) {
  return <iframe class="preview" sandbox="" tabIndex={-1} title={title} srcdoc={`<!doctype html><meta charset="utf-8"><body>${html}</body>`} />;
}

// Whether a markup text reads as well-formed markup, to name the fields a refusal is about. Named
// entities other than XML's five count as one character: the server knows the full set.
export function wellFormed(html: string): boolean {
  const xml = `<r>${html.replace(/&([A-Za-z][A-Za-z0-9]*);/g, (m, n: string) => (['amp', 'lt', 'gt', 'quot', 'apos'].includes(n) ? m : '&#160;'))}</r>`;
  return new DOMParser().parseFromString(xml, 'application/xml').getElementsByTagName('parsererror').length === 0;
}

interface Status {
  kind: 'ok' | 'error';
  text: string;
}

function Bar({ status, children, id }: { status: Status | null; children: ComponentChildren; id: string }) {
  return (
    <div class="bar">
      {children}
      <span id={id} class="bar-status">
        {status?.kind === 'ok' && <span class="notice ok" role="status">{status.text}</span>}
        {status?.kind === 'error' && <span class="notice error" role="alert">{status.text}</span>}
      </span>
    </div>
  );
}

function FieldsForm(props: {
  idPrefix: string;
  draft: Draft;
  onChange: (d: Draft) => void;
  readOnly?: Partial<Record15>;
  // The saved texts: fields that differ are marked, their saved text shown on demand.
  base?: Draft;
  source?: Draft;
  invalid?: Set<string>;
  errorId?: string;
  extra?: Extra;
  onExtra?: (e: Extra) => void;
}) {
  const { t } = useShell();
  const [shown, setShown] = useState<Set<string>>(new Set());
  const toggle = (k: string) => {
    const next = new Set(shown);
    if (next.has(k)) next.delete(k);
    else next.add(k);
    setShown(next);
  };
  return (
    <div class="fields">
      {EDITABLE.map((k) => {
        const id = `${props.idPrefix}-${k}`;
        const markup = MARKUP.has(k);
        const changed = props.base !== undefined && props.draft[k] !== props.base[k];
        const bad = props.invalid?.has(k) ?? false;
        const input = (e: Event) => props.onChange({ ...props.draft, [k]: (e.currentTarget as HTMLInputElement).value });
        const common = { id, name: k, value: props.draft[k], onInput: input, 'aria-invalid': bad || undefined, 'aria-describedby': bad ? props.errorId : undefined };
        return (
          <div class={`field ${markup ? 'markup' : ''} ${changed ? 'changed' : ''}`} key={k} data-field={k}>
            <label for={id}>
              {t(`editor.field_${k}`)}
              {changed && <span class="mark"> · {t('editor.changed')}</span>}
            </label>
            {props.source && <div class="source" data-field={k}>{props.source[k]}</div>}
            {markup ? (
              <>
                <textarea rows={6} {...common} />
                <Preview html={props.draft[k]} title={t('editor.preview_of', { field: t(`editor.field_${k}`) })} />
              </>
            ) : (
              <input {...common} />
            )}
            {changed && (
              <div class="old-value">
                <button type="button" class="link" aria-expanded={shown.has(k)} aria-controls={`${id}-old`} onClick={() => toggle(k)}>
                  {t(shown.has(k) ? 'editor.hide_old' : 'editor.show_old')}
                </button>
                {shown.has(k) && <div id={`${id}-old`} class="old" data-old={k}>{props.base![k] || t('editor.empty')}</div>}
              </div>
            )}
          </div>
        );
      })}
      {props.extra &&
        CREATE_EXTRA.map((k) => (
          <p class="field" key={k}>
            <label for={`${props.idPrefix}-${k}`}>{t(`editor.field_${k}`)}</label>
            <input id={`${props.idPrefix}-${k}`} name={k} value={props.extra![k]} aria-invalid={props.invalid?.has(k) || undefined}
              aria-describedby={k === 'link_rewrite' ? `${props.idPrefix}-lr-hint` : undefined}
              onInput={(e) => props.onExtra?.({ ...props.extra!, [k]: (e.currentTarget as HTMLInputElement).value })} />
            {k === 'link_rewrite' && <span id={`${props.idPrefix}-lr-hint`} class="hint">{t('editor.link_rewrite_hint')}</span>}
          </p>
        ))}
      {/* What is shown only comes after what is edited. */}
      {props.readOnly &&
        READ_ONLY.map((k) => (
          <p class="field ro" key={k}>
            <label for={`${props.idPrefix}-${k}`}>{t(`editor.field_${k}`)}</label>
            <input id={`${props.idPrefix}-${k}`} name={k} value={String(props.readOnly![k] ?? '')} readOnly />
          </p>
        ))}
    </div>
  );
}

// The editor's address names its row; the language of the row is always in it, so that switching
// the interface's language leaves the open row (and its edits) alone.
export function EditorScreen({ search }: { search: URLSearchParams }) {
  const { lang, href } = useShell();
  const row: RowIds = { shop: search.get('shop') ?? '', product: search.get('product') ?? '', lang: search.get('lang') ?? '' };
  const complete = /^\d+$/.test(row.shop) && /^\d+$/.test(row.product) && /^\d+$/.test(row.lang);
  useEffect(() => {
    if (!complete && /^\d+$/.test(row.shop) && /^\d+$/.test(row.product)) {
      navigate(href('product', new URLSearchParams({ ...row, lang: String(lang.id) }).toString()), { replace: true, force: true });
    } else if (!complete) {
      navigate(href(''), { replace: true, force: true });
    }
  }, [complete]);
  if (!complete) return null;
  // A fresh editor per row: nothing of one row's work (a translation on its way, above all) can
  // reach another's.
  return <Editor key={`${row.shop}/${row.product}/${row.lang}`} row={row} />;
}

type Mode = 'loading' | 'edit' | 'create' | 'failed';

function Editor({ row }: { row: RowIds }) {
  const { t, langs, lang, user, href } = useShell();
  const rowKey = `${row.shop}/${row.product}/${row.lang}`;
  const [mode, setMode] = useState<Mode>('loading');
  const [info, setInfo] = useState<ListItem | null>(null);
  const [record, setRecord] = useState<Record15 | null>(null);
  const [base, setBase] = useState<Draft>(EMPTY);
  const [etag, setEtag] = useState('');
  const [draft, setDraft] = useState<Draft>(EMPTY);
  const [extra, setExtra] = useState<Extra>(NO_EXTRA);
  const [offer, setOffer] = useState<Kept | null>(null);
  const [status, setStatus] = useState<Status | null>(null);
  const [invalid, setInvalid] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState<'' | 'save' | 'translate' | 'save-translation'>('');
  const [conflict, setConflict] = useState<{ current: Record15; etag: string; mine: Draft; base: Draft } | null>(null);
  const [target, setTarget] = useState('');
  const [translation, setTranslation] = useState<Translation | null>(null);
  const [trStatus, setTrStatus] = useState<Status | null>(null);
  const [revisionsTick, setRevisionsTick] = useState(0);
  const translating = useRef<AbortController | null>(null);
  const formRef = useRef<HTMLFormElement>(null);

  const langOf = (id: string | number): Language | undefined => langs.find((l) => String(l.id) === String(id));
  const langName = (id: string | number) => {
    const l = langOf(id);
    return l ? languageName(l, lang.iso_code) : String(id);
  };
  const stateOf = (id: string | number) => info?.languages.find((l) => String(l.lang_id) === String(id))?.state;
  const productName = info?.name || t('editor.product_n', { id: row.product });
  useTitle(`${productName} – ${langName(row.lang)}`);

  const userId = user?.user_id ?? 0;
  const takeRecord = (r: Record15, version: string) => {
    setRecord(r);
    setBase(draftOf(r));
    setDraft(draftOf(r));
    setEtag(version);
  };

  useEffect(() => {
    const ctl = new AbortController();
    (async () => {
      let found = await findProduct(row.shop, row.product, lang.id, ctl.signal);
      let read: Versioned | null = null;
      if (!found) {
        // Not in the list (yet): a row the read route knows still opens, under its own name.
        read = await readRow(row, ctl.signal).catch(() => null);
        if (!read) throw new Error(t('editor.no_product', { product: row.product, shop: row.shop }));
        found = {
          product_id: Number(row.product), shop_id: Number(row.shop), name: String(read.record.name ?? ''), name_lang_id: Number(row.lang),
          languages: langs.map((l) => ({ lang_id: l.id, iso_code: l.iso_code, state: String(l.id) === row.lang ? 'present' : 'unknown' as LangState })),
        };
      }
      setInfo(found);
      const state = found.languages.find((l) => String(l.lang_id) === row.lang)?.state;
      if (!state) throw new Error(t('editor.no_language'));
      setTarget(String(found.languages.find((l) => String(l.lang_id) !== row.lang)?.lang_id ?? ''));
      let startedFrom = EMPTY;
      if (read) {
        takeRecord(read.record, read.etag);
        startedFrom = draftOf(read.record);
        setMode('edit');
      } else if (state === 'missing') {
        setMode('create');
      } else {
        const v = await readRow(row, ctl.signal);
        takeRecord(v.record, v.etag);
        startedFrom = draftOf(v.record);
        setMode('edit');
      }
      const kept = keptDraft(userId, rowKey);
      if (kept && (changedFields(kept.draft, startedFrom).length > 0 || Object.values(kept.extra ?? {}).some(Boolean) || kept.translation)) setOffer(kept);
    })().catch((e: Error) => {
      if (ctl.signal.aborted) return;
      setMode('failed');
      setStatus({ kind: 'error', text: e.message });
    });
    return () => {
      ctl.abort();
      translating.current?.abort();
    };
  }, []);

  // A conflict is what the user must decide next.
  useEffect(() => {
    if (conflict) document.getElementById('conflict-title')?.focus();
  }, [conflict !== null]);

  // A translation that arrived is the next form to work on.
  const arrived = translation ? `${translation.to}:${translation.sourceDigest}:${translation.saved}` : '';
  useEffect(() => {
    if (translation && !translation.saved) document.getElementById('tr-name')?.focus();
  }, [arrived]);

  // The first field once the form is there.
  useEffect(() => {
    if (mode === 'edit' || mode === 'create') formRef.current?.querySelector<HTMLElement>('input:not([readonly]), textarea')?.focus();
  }, [mode]);

  const changed = mode === 'edit' || mode === 'create' ? changedFields(draft, base) : [];
  const extraChanged = mode === 'create' && (extra.link_rewrite !== '' || extra.meta_keywords !== '');
  const rowDirty = changed.length > 0 || extraChanged;
  const translationDirty = translation !== null && (!translation.saved || changedFields(translation.draft, translation.base).length > 0);
  const dirty = rowDirty || translationDirty;

  // What is typed is kept in the browser at once; an offered draft stays untouched until the user
  // takes it or lets it go.
  useEffect(() => {
    if (offer || mode === 'loading' || mode === 'failed') return;
    const tr = translationDirty ? translation ?? undefined : undefined;
    if (rowDirty || tr) keepDraft(userId, rowKey, { draft, base, etag, extra: mode === 'create' ? extra : undefined, translation: tr });
    else dropDraft(userId, rowKey);
  }, [draft, extra, base, offer, mode, translation]);

  useEffect(() => {
    if (!dirty) return;
    // Leaving on purpose discards; a closed tab or an ended session keeps the draft.
    setLeaveGuard(() => {
      const leave = confirm(t(translationDirty && !rowDirty ? 'editor.translation_leave' : 'editor.unsaved_leave'));
      if (leave) dropDraft(userId, rowKey);
      return leave;
    });
    setUnsaved({ discard: () => dropDraft(userId, rowKey) });
    const warn = (e: BeforeUnloadEvent) => e.preventDefault();
    window.addEventListener('beforeunload', warn);
    return () => {
      setLeaveGuard(null);
      setUnsaved(null);
      window.removeEventListener('beforeunload', warn);
    };
  }, [dirty, translationDirty, rowDirty]);

  const fail = (e: unknown, sent: string[]) => {
    const message = (e as Error).message;
    // A refusal of the markup: the fields it is about, by the same rule the server keeps.
    const bad = e instanceof ApiError && e.status === 400 ? sent.filter((k) => MARKUP.has(k) && !wellFormed(draft[k as Editable])) : [];
    setInvalid(new Set(bad));
    const names = bad.map((k) => t(`editor.field_${k}`)).join(', ');
    setStatus({ kind: 'error', text: names ? `${names}: ${message}` : message });
    if (bad.length) document.getElementById(`src-${bad[0]}`)?.focus();
  };

  const save = async (mine: Draft, from: Draft, version: string) => {
    const fields = changedFields(mine, from);
    if (fields.length === 0) return;
    setBusy('save');
    setStatus(null);
    setInvalid(new Set());
    try {
      const r = await saveRow(row, Object.fromEntries(fields.map((k) => [k, mine[k]])), version);
      setBase(mine);
      setRecord((rec) => (rec ? { ...rec, ...mine } : rec));
      setEtag(r.etag || (await readRow(row)).etag);
      setConflict(null);
      setRevisionsTick((n) => n + 1);
      setStatus({ kind: 'ok', text: r.message });
    } catch (e) {
      if (e instanceof Conflict) {
        const now = await readRow(row).catch(() => ({ record: e.current, etag: '' }));
        setConflict({ current: now.record, etag: now.etag, mine, base: from });
        setStatus({ kind: 'error', text: t('editor.conflict') });
      } else {
        fail(e, fields);
      }
    } finally {
      setBusy('');
    }
  };

  const create = async () => {
    setBusy('save');
    setStatus(null);
    setInvalid(new Set());
    const fields: Record<string, string> = { ...draft };
    for (const k of CREATE_EXTRA) if (extra[k]) fields[k] = extra[k];
    try {
      const r = await createRow(row, fields);
      takeRecord(r.record, r.etag || (await readRow(row)).etag);
      setExtra(NO_EXTRA);
      setInfo((i) => (i ? { ...i, languages: i.languages.map((l) => (String(l.lang_id) === row.lang ? { ...l, state: 'present' } : l)) } : i));
      setMode('edit');
      setRevisionsTick((n) => n + 1);
      setStatus({ kind: 'ok', text: r.message || t('editor.created') });
    } catch (e) {
      if (e instanceof ApiError && e.status === 409) {
        // Created meanwhile, in another tab or by someone else: theirs is shown beside this one.
        const now = await readRow(row).catch(() => null);
        if (now) {
          setRecord(now.record);
          setConflict({ current: now.record, etag: now.etag, mine: draft, base: EMPTY });
          setMode('edit');
          setBase(EMPTY);
          setStatus({ kind: 'error', text: t('editor.conflict') });
        } else {
          // No row after all: the Friendly URL is another product's.
          setInvalid(new Set(['link_rewrite']));
          setStatus({ kind: 'error', text: `${t('editor.field_link_rewrite')}: ${(e as Error).message}` });
        }
      } else {
        fail(e, Object.keys(fields));
      }
    } finally {
      setBusy('');
    }
  };

  // The conflict settled: theirs as the saved texts, with the user's own changes on top or not.
  const settle = (keepMine: boolean) => {
    if (!conflict) return;
    const theirs = draftOf(conflict.current);
    const mine = { ...theirs };
    if (keepMine) for (const k of changedFields(conflict.mine, conflict.base)) mine[k] = conflict.mine[k];
    setRecord(conflict.current);
    setBase(theirs);
    setEtag(conflict.etag);
    setDraft(mine);
    setConflict(null);
    setStatus(null);
    if (keepMine) void save(mine, theirs, conflict.etag);
  };

  const translate = async () => {
    translating.current?.abort();
    const ctl = new AbortController();
    translating.current = ctl;
    const to = target;
    const known = stateOf(to);
    setBusy('translate');
    setTrStatus(null);
    try {
      // The target's texts as they are now, to mark what the translation changes and to save
      // against their version; a state the list does not know is found out by reading.
      const [tr, current] = await Promise.all([
        translateRow(row, to, ctl.signal),
        known === 'missing' ? Promise.resolve(null) : readRow({ ...row, lang: to }, ctl.signal).catch((e) => {
          if (known === undefined || known === 'unknown') return null;
          throw e;
        }),
      ]);
      if (ctl.signal.aborted) return;
      const toState: LangState = current ? 'present' : 'missing';
      setTranslation({
        to, toState, base: current ? draftOf(current.record) : EMPTY, etag: current?.etag ?? '',
        draft: draftOf(tr.record), sourceDigest: tr.sourceDigest, saved: false,
      });
    } catch (e) {
      if (!ctl.signal.aborted) setTrStatus({ kind: 'error', text: (e as Error).message });
    } finally {
      if (translating.current === ctl) {
        translating.current = null;
        setBusy('');
      }
    }
  };

  const saveTranslation = async (tr: Translation) => {
    const ids = { ...row, lang: tr.to };
    const from = { sourceLang: row.lang, sourceDigest: tr.sourceDigest };
    setBusy('save-translation');
    setTrStatus(null);
    try {
      const r = tr.toState === 'missing' && !tr.saved
        ? await createRow(ids, { ...tr.draft }, from)
        : await saveRow(ids, tr.draft, tr.etag, from);
      setTranslation({ ...tr, toState: 'present', base: tr.draft, etag: r.etag, saved: true });
      setInfo((i) => (i ? { ...i, languages: i.languages.map((l) => (String(l.lang_id) === tr.to ? { ...l, state: 'present' } : l)) } : i));
      setTrStatus({ kind: 'ok', text: r.message || t('editor.created') });
    } catch (e) {
      const text = e instanceof Conflict || (e instanceof ApiError && e.status === 409)
        ? t('editor.translation_conflict', { lang: langName(tr.to) }) : (e as Error).message;
      setTrStatus({ kind: 'error', text });
    } finally {
      setBusy('');
    }
  };

  const restored = (r: Record15, version: string, message: string) => {
    takeRecord(r, version);
    setConflict(null);
    setStatus({ kind: 'ok', text: message || t('revisions.restored') });
  };

  const editing = mode === 'edit' && record !== null;
  const languageLinks = info?.languages.filter((l) => String(l.lang_id) !== row.lang) ?? [];

  return (
    <section class="editor">
      <p class="crumbs"><a href={href('')} onClick={follow}>{t('editor.to_list')}</a></p>
      <h1>{productName}</h1>
      <p class="sub">
        {t('editor.row_of', { lang: langName(row.lang), product: row.product, shop: row.shop })}
        {languageLinks.length > 0 && (
          <span class="other-langs">
            {' · '}{t('editor.other_languages')}{' '}
            {languageLinks.map((l, i) => (
              <>
                {i > 0 && ', '}
                <a key={l.lang_id} href={href('product', new URLSearchParams({ shop: row.shop, product: row.product, lang: String(l.lang_id) }).toString())} onClick={follow}>
                  {langName(l.lang_id)} ({t(`list.state_${l.state}`)})
                </a>
              </>
            ))}
          </span>
        )}
      </p>

      {mode === 'loading' && <p role="status" aria-busy="true">{t('editor.loading')}</p>}
      {mode === 'failed' && status && <p class="notice error" role="alert">{status.text}</p>}

      {offer && (
        <div class="offer notice" role="region" aria-label={t('editor.draft_title')}>
          <p>{t('editor.draft_kept', { time: new Date(offer.savedAt).toLocaleString(lang.iso_code) })}</p>
          <div class="actions">
            <button type="button" onClick={() => {
              setDraft(offer.draft);
              setBase(offer.base);
              if (mode === 'edit') setEtag(offer.etag);
              if (offer.extra) setExtra({ ...NO_EXTRA, ...offer.extra });
              if (offer.translation && mode === 'edit') {
                setTranslation(offer.translation);
                setTarget(offer.translation.to);
              }
              setOffer(null);
            }}>{t('editor.draft_restore')}</button>
            <button type="button" class="secondary" onClick={() => {
              dropDraft(userId, rowKey);
              setOffer(null);
            }}>{t('editor.draft_discard')}</button>
          </div>
        </div>
      )}

      {conflict && (
        <div class="conflict" role="region" aria-labelledby="conflict-title">
          <h2 id="conflict-title" tabIndex={-1}>{t('editor.conflict_title')}</h2>
          <p>{t('editor.conflict_explain')}</p>
          <table>
            <thead>
              <tr><th scope="col">{t('editor.field')}</th><th scope="col">{t('editor.yours')}</th><th scope="col">{t('editor.theirs')}</th></tr>
            </thead>
            <tbody>
              {EDITABLE.filter((k) => conflict.mine[k] !== conflict.base[k] || draftOf(conflict.current)[k] !== conflict.base[k]).map((k) => (
                <tr key={k} data-field={k}>
                  <th scope="row">{t(`editor.field_${k}`)}</th>
                  <td class="yours">{conflict.mine[k]}</td>
                  <td class="theirs">{draftOf(conflict.current)[k]}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <div class="actions">
            <button type="button" onClick={() => settle(true)} disabled={busy !== ''}>{t('editor.keep_mine')}</button>
            <button type="button" class="secondary" onClick={() => settle(false)} disabled={busy !== ''}>{t('editor.take_theirs')}</button>
          </div>
        </div>
      )}

      {(editing || mode === 'create') && (
        <form
          ref={formRef}
          class="record"
          aria-label={t('editor.texts_in', { lang: langName(row.lang) })}
          onSubmit={(e) => {
            e.preventDefault();
            if (busy !== '' || offer || conflict) return;
            if (mode === 'create') void create();
            else void save(draft, base, etag);
          }}
        >
          <h2>{t(mode === 'create' ? 'editor.create_title' : 'editor.texts_in', { lang: langName(row.lang) })}</h2>
          {mode === 'create' && <p class="hint">{t('editor.create_hint')}</p>}
          <FieldsForm idPrefix="src" draft={draft} onChange={setDraft} readOnly={editing ? record! : undefined}
            base={editing ? base : undefined} invalid={invalid} errorId="save-status"
            extra={mode === 'create' ? extra : undefined} onExtra={setExtra} />
          <Bar status={status} id="save-status">
            <button type="submit" disabled={busy !== '' || !!offer || !!conflict || (mode === 'edit' && changed.length === 0)} aria-busy={busy === 'save'}>
              {t(mode === 'create' ? 'editor.create' : 'editor.save')}
            </button>
            {mode === 'edit' && changed.length > 0 && <span class="hint">{t('editor.unsaved_count', { count: changed.length })}</span>}
          </Bar>
        </form>
      )}

      {editing && (
        <section class="translate" aria-labelledby="translate-title">
          <h2 id="translate-title">{t('editor.translate_title')}</h2>
          <div class="actions">
            <label for="translate-to">{t('editor.translate_to')}</label>
            <select id="translate-to" value={target} onChange={(e) => setTarget((e.currentTarget as HTMLSelectElement).value)}>
              {languageLinks.map((l) => (
                <option key={l.lang_id} value={String(l.lang_id)}>{langName(l.lang_id)} ({t(`list.state_${l.state}`)})</option>
              ))}
            </select>
            <button type="button" disabled={busy !== '' || !target} aria-busy={busy === 'translate'} onClick={translate}>{t('editor.translate')}</button>
            {busy === 'translate' && <span class="spinner" role="status">{t('editor.translating')}</span>}
            {!translation && trStatus?.kind === 'error' && <span class="notice error" role="alert">{trStatus.text}</span>}
          </div>
          {translation && (
            <form
              class="side-by-side"
              aria-label={t('editor.translation_into', { lang: langName(translation.to) })}
              onSubmit={(e) => {
                e.preventDefault();
                if (busy === '') void saveTranslation(translation);
              }}
            >
              <h3>{t('editor.translation_into', { lang: langName(translation.to) })}</h3>
              <p class="hint">{t('editor.translation_of', { product: productName, from: langName(row.lang), to: langName(translation.to) })}</p>
              <FieldsForm idPrefix="tr" draft={translation.draft} source={draftOf(record!)}
                base={translation.toState === 'missing' && !translation.saved ? undefined : translation.base}
                onChange={(d) => setTranslation({ ...translation, draft: d })} />
              <Bar status={trStatus} id="translation-status">
                <button type="submit" disabled={busy !== ''} aria-busy={busy === 'save-translation'}>
                  {t('editor.save_translation', { lang: langName(translation.to) })}
                </button>
                <button type="button" class="secondary" disabled={busy !== ''} onClick={() => { setTranslation(null); setTrStatus(null); }}>
                  {t('editor.translation_drop')}
                </button>
              </Bar>
            </form>
          )}
        </section>
      )}

      {editing && <Revisions row={row} tick={revisionsTick} dirty={rowDirty} onRestored={restored} />}
    </section>
  );
}
