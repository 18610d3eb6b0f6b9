// The start screen: a shop's products, found by name as one types, with each language's state and
// a link per language that opens the editor of that product in that language.
import { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useShell, useTitle } from './app';
import { LangState, ListItem, ListQuery, PER_PAGE, listProducts } from './catalogue';
import { JobStart } from './jobstart';
import { languageName } from './names';
import { follow, navigate } from './router';

// How long typing may pause before the list is asked again.
const SEARCH_PAUSE_MS = 250;

const STATES: LangState[] = ['missing', 'outdated', 'present'];

export function queryOf(search: URLSearchParams): ListQuery {
  const state = search.get('state') ?? '';
  return {
    shop: search.get('shop') || '1',
    q: search.get('q') ?? '',
    state: (STATES as string[]).includes(state) ? (state as LangState) : '',
    stateLang: search.get('in') ?? '',
    page: Math.max(1, Number(search.get('page')) || 1),
  };
}

function searchOf(f: ListQuery): string {
  const p = new URLSearchParams();
  if (f.shop !== '1') p.set('shop', f.shop);
  if (f.q) p.set('q', f.q);
  if (f.state && f.stateLang) {
    p.set('state', f.state);
    p.set('in', f.stateLang);
  }
  if (f.page > 1) p.set('page', String(f.page));
  return p.toString();
}

// The editor's address of one product in one language.
export function editorSearch(shop: number | string, product: number | string, lang: number | string) {
  return new URLSearchParams({ shop: String(shop), product: String(product), lang: String(lang) }).toString();
}

export function ProductList({ search }: { search: URLSearchParams }) {
  // The editor's earlier address (the start page with a product) still opens it.
  const { href } = useShell();
  const old = search.get('product');
  useEffect(() => {
    if (old) navigate(href('product', editorSearch(search.get('shop') ?? '1', old, search.get('lang') ?? '')), { replace: true, force: true });
  }, [old]);
  return old ? null : <List search={search} />;
}

function List({ search }: { search: URLSearchParams }) {
  const { t, lang, langs } = useShell();
  useTitle(t('list.title'));
  const f = queryOf(search);
  const [typed, setTyped] = useState(f.q);
  const [result, setResult] = useState<{ items: ListItem[]; count: number } | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const searchBox = useRef<HTMLInputElement>(null);
  // Products ticked for a translation job; kept across pages and searches.
  const [selected, setSelected] = useState<number[]>([]);

  useEffect(() => searchBox.current?.focus(), []);

  // The filters as they are when a change is made: the address's, with the search as typed.
  const latest = useRef({ f, typed });
  latest.current = { f, typed };
  // The path as it is when the change is made: a search that fires after a language switch stays
  // in the new language.
  const go = (next: Partial<ListQuery>, replace = true) => {
    const search = searchOf({ ...latest.current.f, q: latest.current.typed, page: 1, ...next });
    navigate(`${location.pathname}${search ? `?${search}` : ''}`, { replace });
  };

  // Typing changes the address (so back and reload keep the search) once it pauses.
  useEffect(() => {
    if (typed === f.q) return;
    const timer = setTimeout(() => go({}), SEARCH_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [typed]);
  // An address reached otherwise (back, forward) shows its search.
  useEffect(() => {
    if (document.activeElement !== searchBox.current) setTyped(f.q);
  }, [f.q]);

  const key = searchOf(f);
  useEffect(() => {
    const ctl = new AbortController();
    setBusy(true);
    setError('');
    listProducts(f, lang.id, ctl.signal)
      .then((r) => setResult(r))
      .catch((e: Error) => {
        if (!ctl.signal.aborted) setError(e.message);
      })
      .finally(() => {
        if (!ctl.signal.aborted) setBusy(false);
      });
    return () => ctl.abort();
  }, [key, lang.id]);

  const name = (id: number) => {
    const l = langs.find((x) => x.id === id);
    return l ? languageName(l, lang.iso_code) : String(id);
  };
  const pages = result ? Math.max(1, Math.ceil(result.count / PER_PAGE)) : 1;
  const columns = result?.items[0]?.languages ?? langs.map((l) => ({ lang_id: l.id, iso_code: l.iso_code }));

  return (
    <section class="list">
      <h1>{t('list.title')}</h1>
      <form class="filters" role="search" onSubmit={(e) => { e.preventDefault(); go({}); }}>
        <p class="field grow">
          <label for="list-q">{t('list.search')}</label>
          <input id="list-q" ref={searchBox} type="search" name="q" value={typed} aria-describedby="list-q-hint"
            onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)} />
          <span id="list-q-hint" class="hint">{t('list.search_hint')}</span>
        </p>
        <p class="field">
          <label for="list-shop">{t('list.shop')}</label>
          <input id="list-shop" type="number" min="1" name="shop" value={f.shop}
            onChange={(e) => {
              const v = (e.currentTarget as HTMLInputElement).value;
              if (Number(v) >= 1) go({ shop: String(Math.trunc(Number(v))) });
            }} />
        </p>
        <p class="field">
          <label for="list-state">{t('list.state_filter')}</label>
          <select id="list-state" name="state" value={f.state ? `${f.state}:${f.stateLang}` : ''}
            onChange={(e) => {
              const [state, stateLang] = (e.currentTarget as HTMLSelectElement).value.split(':');
              go({ state: (state ?? '') as ListQuery['state'], stateLang: stateLang ?? '' });
            }}>
            <option value="">{t('list.state_any')}</option>
            {STATES.flatMap((s) => langs.map((l) => (
              <option key={`${s}:${l.id}`} value={`${s}:${l.id}`}>{t(`list.state_${s}_in`, { lang: name(l.id) })}</option>
            )))}
          </select>
        </p>
      </form>

      <div class="status-line" aria-live="polite">
        {busy && <span class="spinner" role="status">{t('editor.loading')}</span>}
        {!busy && result && <span>{t('list.count', { count: result.count })}</span>}
      </div>
      {error && <p class="notice error" role="alert">{error}</p>}

      {result && result.items.length === 0 && !busy && <p class="hint">{t('list.none')}</p>}
      {result && result.items.length > 0 && (
        <ProductTable items={result.items} columns={columns.map((c) => ({ id: c.lang_id, label: name(c.lang_id) }))}
          beforeHead={<td class="choose" />}
          before={(item) => (
            <td class="choose">
              <input type="checkbox" checked={selected.includes(item.product_id)}
                aria-label={t('jobs.select_product', { product: item.name || item.product_id })}
                onChange={(e) => {
                  const on = (e.currentTarget as HTMLInputElement).checked;
                  setSelected((cur) => (on ? [...cur, item.product_id] : cur.filter((x) => x !== item.product_id)));
                }} />
            </td>
          )} />
      )}

      {result && <JobStart f={f} selected={selected} found={result.count} clear={() => setSelected([])} />}

      {result && pages > 1 && (
        <nav class="pager" aria-label={t('list.pages')}>
          <button type="button" class="secondary" disabled={f.page <= 1} onClick={() => go({ q: f.q, page: f.page - 1 }, false)}>{t('list.previous')}</button>
          <span>{t('list.page_of', { page: f.page, pages })}</span>
          <button type="button" class="secondary" disabled={f.page >= pages} onClick={() => go({ q: f.q, page: f.page + 1 }, false)}>{t('list.next')}</button>
        </nav>
      )}
    </section>
  );
}

// The products with a column per language. before/beforeHead put something in front of each row
// (a choice of rows, say) without changing the rest.
export function ProductTable(props: {
  items: ListItem[];
  columns: { id: number; label: string }[];
  beforeHead?: ComponentChildren;
  before?: (item: ListItem) => ComponentChildren;
}) {
  const { t, href } = useShell();
  return (
    <div class="table-wrap">
      <table class="products">
        <thead>
          <tr>
            {props.beforeHead}
            <th scope="col">{t('list.product_id')}</th>
            <th scope="col">{t('list.name')}</th>
            {props.columns.map((c) => <th scope="col" key={c.id}>{c.label}</th>)}
          </tr>
        </thead>
        <tbody>
          {props.items.map((item) => (
            <tr key={item.product_id}>
              {props.before?.(item)}
              <td class="num">{item.product_id}</td>
              {/* A name in another language than the interface's (the only one there is) says so. */}
              <th scope="row" lang={item.languages.find((l) => l.lang_id === item.name_lang_id)?.iso_code}>{item.name || t('list.no_name')}</th>
              {props.columns.map((c) => {
                const state = item.languages.find((l) => l.lang_id === c.id)?.state ?? 'missing';
                return (
                  <td key={c.id} class={`state ${state}`}>
                    <a href={href('product', editorSearch(item.shop_id, item.product_id, c.id))} onClick={follow}
                      aria-label={t('list.cell_label', { product: item.name || item.product_id, lang: c.label, state: t(`list.state_${state}`) })}>
                      {t(`list.state_${state}`)}
                    </a>
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
