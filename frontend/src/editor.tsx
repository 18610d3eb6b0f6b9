// The product-description editor: one product's texts in one shop language, saved field by field,
// and a machine translation into another language shown beside its source and saved under it.
import { useEffect, useState } from 'preact/hooks';
import { PRODUCTS, call, query } from './api';
import { useShell } from './app';
import { navigate, setLeaveGuard } from './router';

export const EDITABLE = [
  'name', 'meta_title', 'meta_description', 'available_now', 'available_later', 'description_short', 'description', 'usage',
] as const;
export const READ_ONLY = ['product_id', 'shop_id', 'lang_id', 'link_rewrite', 'meta_keywords', 'delivery_in_stock', 'delivery_out_stock'] as const;
const MARKUP = new Set<string>(['description', 'description_short', 'usage']);

type Editable = (typeof EDITABLE)[number];
export type Record15 = Record<Editable | (typeof READ_ONLY)[number], string | number>;
type Draft = Record<Editable, string>;

const draftOf = (r: Record15): Draft => Object.fromEntries(EDITABLE.map((k) => [k, String(r[k] ?? '')])) as Draft;
const changedFields = (d: Draft, base: Draft) => EDITABLE.filter((k) => d[k] !== base[k]);

interface Pick {
  shop: string;
  product: string;
  lang: string;
}

// A markup field as the shop would show it; scripts and forms stay off in the sandbox.
function Preview({ html, title }: { html: string; title: string }) {
  return <iframe class="preview" sandbox="" title={title} srcdoc={`<!doctype html><meta charset="utf-8"><body>${html}</body>`} />;
}

function FieldsForm(props: {
  idPrefix: string;
  draft: Draft;
  onChange: (d: Draft) => void;
  readOnly?: Partial<Record15>;
  source?: Draft;
}) {
  const { t } = useShell();
  return (
    <div class="fields">
      {props.readOnly &&
        READ_ONLY.map((k) => (
          <p class="field ro" key={k}>
            <label for={`${props.idPrefix}-${k}`}>{t(`editor.field_${k}`)}</label>
            <input id={`${props.idPrefix}-${k}`} name={k} value={String(props.readOnly![k] ?? '')} readOnly />
          </p>
        ))}
      {EDITABLE.map((k) => {
        const id = `${props.idPrefix}-${k}`;
        const markup = MARKUP.has(k);
        const input = (e: Event) => props.onChange({ ...props.draft, [k]: (e.currentTarget as HTMLInputElement).value });
        return (
          <div class={`field ${markup ? 'markup' : ''}`} key={k}>
            <label for={id}>{t(`editor.field_${k}`)}</label>
            {props.source && <div class="source" data-field={k}>{props.source[k]}</div>}
            {markup ? (
              <>
                <textarea id={id} name={k} rows={6} value={props.draft[k]} onInput={input} />
                <Preview html={props.draft[k]} title={t('editor.preview_of', { field: t(`editor.field_${k}`) })} />
              </>
            ) : (
              <input id={id} name={k} value={props.draft[k]} onInput={input} />
            )}
          </div>
        );
      })}
    </div>
  );
}

export function Editor({ search }: { search: URLSearchParams }) {
  const { t, langs, lang, href } = useShell();
  const pick: Pick = {
    shop: search.get('shop') ?? '',
    product: search.get('product') ?? '',
    lang: search.get('lang') ?? String(lang.id),
  };
  const [form, setForm] = useState<Pick>(pick);
  const [record, setRecord] = useState<Record15 | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [error, setError] = useState('');
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState<'' | 'load' | 'save' | 'translate' | 'save-translation'>('');
  const [target, setTarget] = useState(() => String(langs.find((l) => String(l.id) !== pick.lang)?.id ?? ''));
  const [translation, setTranslation] = useState<{ to: string; base: Draft; draft: Draft; saved: boolean } | null>(null);

  const key = `${pick.shop}/${pick.product}/${pick.lang}`;
  const opened = pick.shop !== '' && pick.product !== '';
  const ids = { productID: pick.product, productShopID: pick.shop };

  const load = async () => {
    setBusy('load');
    setError('');
    setRecord(null);
    setDraft(null);
    setTranslation(null);
    try {
      const r = await call<Record15>('GET', `${PRODUCTS}/get-product-description?${query({ ...ids, productLangID: pick.lang })}`);
      setRecord(r);
      setDraft(draftOf(r));
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy('');
    }
  };

  useEffect(() => {
    setForm(pick);
    setMessage('');
    if (opened) void load();
  }, [key]);

  const changed = record && draft ? changedFields(draft, draftOf(record)) : [];
  // A translation not yet saved counts as a change even before any edit.
  const translationDirty = translation !== null && (!translation.saved || changedFields(translation.draft, translation.base).length > 0);
  const dirty = changed.length > 0 || translationDirty;

  useEffect(() => {
    if (!dirty) return;
    setLeaveGuard(() => confirm(t('editor.unsaved_leave')));
    const warn = (e: BeforeUnloadEvent) => e.preventDefault();
    window.addEventListener('beforeunload', warn);
    return () => {
      setLeaveGuard(null);
      window.removeEventListener('beforeunload', warn);
    };
  }, [dirty]);

  const save = async (langId: string, fields: Partial<Draft>, kind: 'save' | 'save-translation') => {
    setBusy(kind);
    setError('');
    setMessage('');
    try {
      const r = await call<{ message: string }>('POST', `${PRODUCTS}/save-product-description?${query({ ...ids, productLangID: langId })}`, fields);
      setMessage(r.message);
      return true;
    } catch (e) {
      setError((e as Error).message);
      return false;
    } finally {
      setBusy('');
    }
  };

  const translate = async () => {
    setBusy('translate');
    setError('');
    setMessage('');
    try {
      const r = await call<Record15>('GET', `${PRODUCTS}/translate-product-description?${query({ ...ids, productFromLangID: pick.lang, productToLangID: target })}`);
      const d = draftOf(r);
      setTranslation({ to: target, base: d, draft: d, saved: false });
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy('');
    }
  };

  const langName = (id: string) => langs.find((l) => String(l.id) === id)?.name ?? id;

  return (
    <section class="editor">
      <h1>{t('editor.title')}</h1>
      <form
        class="pick"
        onSubmit={(e) => {
          e.preventDefault();
          navigate(href('', query({ shop: form.shop, product: form.product, lang: form.lang })));
        }}
      >
        <p class="field">
          <label for="pick-shop">{t('editor.shop')}</label>
          <input id="pick-shop" name="shop" type="number" min="1" required value={form.shop} onInput={(e) => setForm({ ...form, shop: (e.currentTarget as HTMLInputElement).value })} />
        </p>
        <p class="field">
          <label for="pick-product">{t('editor.product')}</label>
          <input id="pick-product" name="product" type="number" min="1" required value={form.product} onInput={(e) => setForm({ ...form, product: (e.currentTarget as HTMLInputElement).value })} />
        </p>
        <p class="field">
          <label for="pick-lang">{t('editor.language')}</label>
          <select id="pick-lang" name="lang" value={form.lang} onChange={(e) => setForm({ ...form, lang: (e.currentTarget as HTMLSelectElement).value })}>
            {langs.map((l) => <option key={l.id} value={String(l.id)}>{l.name}</option>)}
          </select>
        </p>
        <button type="submit" disabled={busy !== ''}>{t('editor.open')}</button>
      </form>

      {busy === 'load' && <p role="status" aria-busy="true">{t('editor.loading')}</p>}
      {error && <p class="notice error" role="alert">{error}</p>}
      {message && <p class="notice ok" role="status">{message}</p>}
      {!opened && <p class="hint">{t('editor.choose')}</p>}

      {record && draft && (
        <form
          class="record"
          aria-label={t('editor.texts_in', { lang: langName(pick.lang) })}
          onSubmit={async (e) => {
            e.preventDefault();
            if (changed.length === 0) return;
            const fields = Object.fromEntries(changed.map((k) => [k, draft[k]]));
            if (await save(pick.lang, fields, 'save')) setRecord({ ...record, ...fields });
          }}
        >
          <h2>{t('editor.texts_in', { lang: langName(pick.lang) })}</h2>
          <FieldsForm idPrefix="src" draft={draft} onChange={setDraft} readOnly={record} />
          <div class="actions">
            <button type="submit" disabled={busy !== '' || changed.length === 0} aria-busy={busy === 'save'}>{t('editor.save')}</button>
            {changed.length > 0 && <span class="hint">{t('editor.unsaved_count', { count: changed.length })}</span>}
          </div>
        </form>
      )}

      {record && (
        <section class="translate" aria-labelledby="translate-title">
          <h2 id="translate-title">{t('editor.translate_title')}</h2>
          <div class="actions">
            <label for="translate-to">{t('editor.translate_to')}</label>
            <select id="translate-to" value={target} onChange={(e) => setTarget((e.currentTarget as HTMLSelectElement).value)}>
              {langs.filter((l) => String(l.id) !== pick.lang).map((l) => <option key={l.id} value={String(l.id)}>{l.name}</option>)}
            </select>
            <button type="button" disabled={busy !== '' || !target} aria-busy={busy === 'translate'} onClick={translate}>{t('editor.translate')}</button>
            {busy === 'translate' && <span class="spinner" role="status">{t('editor.translating')}</span>}
          </div>
          {translation && draft && (
            <form
              class="side-by-side"
              aria-label={t('editor.translation_into', { lang: langName(translation.to) })}
              onSubmit={async (e) => {
                e.preventDefault();
                if (await save(translation.to, translation.draft, 'save-translation')) {
                  setTranslation({ ...translation, base: translation.draft, saved: true });
                }
              }}
            >
              <h3>{t('editor.translation_into', { lang: langName(translation.to) })}</h3>
              <FieldsForm idPrefix="tr" draft={translation.draft} source={draftOf(record)} onChange={(d) => setTranslation({ ...translation, draft: d })} />
              <div class="actions">
                <button type="submit" disabled={busy !== ''} aria-busy={busy === 'save-translation'}>
                  {t('editor.save_translation', { lang: langName(translation.to) })}
                </button>
              </div>
            </form>
          )}
        </section>
      )}
    </section>
  );
}
