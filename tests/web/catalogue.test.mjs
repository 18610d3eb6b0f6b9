// The catalogue in the back office, driven in headless Chromium against the built server, its real
// sign-in and a fresh database: finding products, creating a language's texts, translations that
// stay with their product, drafts that outlive a session, two tabs on one row, revisions.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { EDITOR, launchChromium, seedText, startCatalogueServer, startModel } from './support.mjs';

// Bounded waits of the browser (rendering under the sanitizer build is slow).
const PAGE_TIMEOUT_MS = 60_000;
const artifactDir = path.join(process.env.TM_ARTIFACT_DIR ?? path.resolve('artifacts'), 'catalogue');

const { email: EWA, password: PASSWORD } = EDITOR;

const WORDS = [
  ['Teapot', 'Czajniczek'], ['Kettle', 'Czajnik'], ['Mug', 'Kubek'], ['White', 'Biały'], ['Steel', 'Stalowy'],
];

// Products of shop 1 in English (language 1), a few also in Polish (2); 41 to 100 only fill pages.
const PRODUCTS = [
  [7, 1, 'Mug', '<p>Short</p>'], [8, 1, 'Bowl', '<p>Deep</p>'], [8, 2, 'Miska', '<p>Głęboka</p>'],
  [9, 1, 'Jug', '<p>Short</p>'], [12, 1, 'Crème brûlée dish', ''], [30, 1, 'Teapot', '<p>White</p>'],
  [31, 1, 'Kettle', '<p>Steel</p>'],
  ...Array.from({ length: 60 }, (_, i) => [41 + i, 1, `Plate ${41 + i}`, '']),
];
const PRODUCT_COUNT = new Set(PRODUCTS.map(([id]) => id)).size;

let server;
let model;
let browser;


before(async () => {
  model = await startModel(WORDS);
  server = await startCatalogueServer('catalogue', model, PRODUCTS);
  browser = await launchChromium();
  mkdirSync(artifactDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  const status = server ? await server.stop() : 0;
  await model?.stop();
  assert.equal(status, 0, `the server did not exit cleanly:\n${server?.log()}`);
});

// One column of one row of the shop's table, or null without such a row.
function stored(product, lang, column) {
  const out = server.sql(`SELECT \`${column}\` FROM ps_product_lang WHERE id_product = ${product} AND id_shop = 1 AND id_lang = ${lang}`).toString();
  // A header line, then the value (empty texts included).
  const lines = out.split('\n').slice(0, -1);
  return lines.length > 1 ? lines[1] : null;
}

async function newContext() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'en-US' });
  context.setDefaultTimeout(PAGE_TIMEOUT_MS);
  return context;
}

const heading = (page) => page.locator('main h1');
const text = (component, key, vars = {}, lang = 1) =>
  Object.entries(vars).reduce((s, [k, v]) => s.replaceAll(`{${k}}`, String(v)), seedText(component, key, lang));
const editorAddress = (product, lang) => `${server.origin}/en/product?shop=1&product=${product}&lang=${lang}`;
const titled = (screen) => `${screen} – ${seedText('app', 'title', 1)}`;

async function fillSignIn(page) {
  await page.getByLabel(seedText('account', 'email', 1)).fill(EWA);
  await page.getByLabel(seedText('account', 'password', 1)).fill(PASSWORD);
  await page.getByRole('button', { name: seedText('account', 'sign_in', 1), exact: true }).click();
}

async function signIn(page) {
  await page.goto(`${server.origin}/en/sign-in`);
  await fillSignIn(page);
  await page.waitForURL(`${server.origin}/en`);
}

// Opens a row in the editor and waits for its form.
async function openRow(page, product, lang) {
  await page.goto(editorAddress(product, lang));
  await page.locator('#src-name').waitFor();
}

const saveButton = (page) => page.getByRole('button', { name: seedText('editor', 'save', 1), exact: true });
const okStatus = (page) => page.locator('#save-status [role="status"]');

test('finding a product by name, paging, states per language, and creating a missing language', async () => {
  const context = await newContext();
  const page = await context.newPage();
  try {
    await signIn(page);
    // The start screen is the list, its search field ready for typing.
    await heading(page).filter({ hasText: text('list', 'title') }).waitFor();
    assert.equal(await page.title(), titled(text('list', 'title')));
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'list-q');
    await page.getByText(text('list', 'count', { count: PRODUCT_COUNT })).waitFor();
    // A column per language, named in the interface's language.
    assert.deepEqual(await page.locator('table.products thead th').allInnerTexts(),
      [text('list', 'product_id'), text('list', 'name'), 'English', 'Polish']);

    // Paging in the product order.
    const firstCells = () => page.locator('table.products tbody tr td.num').allInnerTexts();
    assert.equal((await firstCells()).length, 50);
    await page.getByRole('button', { name: text('list', 'next') }).click();
    await page.waitForURL(/[?&]page=2/);
    await page.getByText(text('list', 'page_of', { page: 2, pages: 2 })).waitFor();
    // Page 1 holds 7 to 31 and 41 to 84.
    assert.deepEqual(await firstCells(), Array.from({ length: 16 }, (_, i) => String(85 + i)));
    await page.goBack();
    await page.getByText(text('list', 'page_of', { page: 1, pages: 2 })).waitFor();

    // Search as one types: accents and case do not matter; a number is a product id.
    for (const [typed, names] of [['CREME', ['Crème brûlée dish']], ['miska', ['Bowl']], ['30', ['Teapot']], ['no such thing', []]]) {
      await page.getByLabel(text('list', 'search'), { exact: true }).fill('');
      await page.getByLabel(text('list', 'search'), { exact: true }).pressSequentially(typed);
      await page.waitForURL((u) => u.searchParams.get('q') === typed);
      await page.getByText(text('list', 'count', { count: names.length })).waitFor();
      assert.deepEqual(await page.locator('table.products tbody th').allInnerTexts(), names, typed);
    }

    // Only the products without Polish texts.
    await page.getByLabel(text('list', 'search'), { exact: true }).fill('');
    await page.getByLabel(text('list', 'state_filter')).selectOption({ label: text('list', 'state_missing_in', { lang: 'Polish' }) });
    await page.getByText(text('list', 'count', { count: PRODUCT_COUNT - 1 })).waitFor();
    assert.equal(await page.getByRole('row', { name: /Bowl/ }).count(), 0);

    await page.getByLabel(text('list', 'search'), { exact: true }).pressSequentially('creme');
    await page.getByText(text('list', 'count', { count: 1 })).waitFor();
    await page.screenshot({ path: path.join(artifactDir, 'list.png'), fullPage: true });
    const missing = text('list', 'state_missing');
    await page.getByRole('link', { name: text('list', 'cell_label', { product: 'Crème brûlée dish', lang: 'Polish', state: missing }) }).click();

    // A language without texts opens empty, to be created; the heading names the product.
    await page.waitForURL(editorAddress(12, 2));
    await heading(page).filter({ hasText: 'Crème brûlée dish' }).waitFor();
    await page.getByRole('heading', { name: text('editor', 'create_title', { lang: 'Polish' }) }).waitFor();
    assert.equal(await page.title(), titled('Crème brûlée dish – Polish'));
    await page.waitForFunction(() => document.activeElement?.id === 'src-name');
    assert.equal(await page.locator('#src-name').inputValue(), '');
    assert.equal(await page.getByRole('alert').count(), 0);
    await page.locator('#src-name').fill('Naczynie do crème brûlée');
    await page.locator('#src-description').fill('<p>Porcelanowe</p>');
    await page.getByRole('button', { name: text('editor', 'create'), exact: true }).click();
    await okStatus(page).waitFor();
    // Now an ordinary row: its Friendly URL made from the name.
    await page.getByRole('heading', { name: text('editor', 'texts_in', { lang: 'Polish' }) }).waitFor();
    assert.equal(await page.locator('#src-link_rewrite').getAttribute('readonly'), '');
    assert.equal(stored(12, 2, 'name'), 'Naczynie do crème brûlée');
    assert.equal(stored(12, 2, 'description'), '<p>Porcelanowe</p>');
    assert.match(stored(12, 2, 'link_rewrite') ?? '', /^naczynie-do-cr/);
    await page.screenshot({ path: path.join(artifactDir, 'created.png'), fullPage: true });

    // A product the shop does not have, and a language it does not use, say so.
    await page.goto(editorAddress(999, 1));
    await page.getByRole('alert').filter({ hasText: text('editor', 'no_product', { product: 999, shop: 1 }) }).waitFor();
    await page.goto(editorAddress(12, 9));
    await page.getByRole('alert').filter({ hasText: text('editor', 'no_language') }).waitFor();
    assert.equal(await page.locator('#src-name').count(), 0);

    // Back in the list, the language is there; the interface in Polish names the languages in Polish.
    await page.goto(`${server.origin}/en`);
    await page.getByLabel(text('list', 'search'), { exact: true }).pressSequentially('12');
    await page.getByText(text('list', 'count', { count: 1 })).waitFor();
    await page.getByRole('link', { name: text('list', 'cell_label', { product: 'Crème brûlée dish', lang: 'Polish', state: text('list', 'state_present') }) }).waitFor();
    await page.getByRole('navigation').getByLabel(seedText('app', 'language', 1)).selectOption('pl');
    await heading(page).filter({ hasText: text('list', 'title', {}, 2) }).waitFor();
    await page.locator('table.products thead th').filter({ hasText: 'Angielski' }).waitFor();
    assert.equal(await page.title(), `${text('list', 'title', {}, 2)} – ${seedText('app', 'title', 2)}`);
    // The language switcher names each language in that language, without flags.
    assert.deepEqual(await page.getByRole('navigation').locator('select option').allInnerTexts(), ['English', 'Polski']);

    // Readable at 375 px: the table scrolls within its frame, the page does not.
    await page.setViewportSize({ width: 375, height: 800 });
    for (const address of [`${server.origin}/pl`, `${server.origin}/pl/product?shop=1&product=12&lang=2`]) {
      await page.goto(address);
      await page.locator('table.products, #src-name').first().waitFor();
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 375, `${address} is ${width} px wide`);
    }
    await page.screenshot({ path: path.join(artifactDir, 'editor-375-pl.png'), fullPage: true });
  } finally {
    await context.close();
  }
});

test('a late translation is never shown in or saved into another product', async () => {
  const context = await newContext();
  const page = await context.newPage();
  const questions = [];
  let answer = 'dismiss';
  page.on('dialog', (d) => { questions.push(d.message()); void d[answer](); });
  try {
    await signIn(page);
    await openRow(page, 7, 1);
    await page.getByLabel(text('editor', 'translate_to')).selectOption('2');
    const release = model.hold();
    const answered = model.answered;
    await page.getByRole('button', { name: text('editor', 'translate'), exact: true }).click();
    await page.locator('.spinner').filter({ hasText: text('editor', 'translating') }).waitFor();

    // Away to another product while the model still works on the mug.
    await page.getByRole('link', { name: text('editor', 'to_list') }).click();
    await page.getByRole('link', { name: text('list', 'cell_label', { product: 'Teapot', lang: 'English', state: text('list', 'state_present') }) }).click();
    await page.waitForURL(editorAddress(30, 1));
    await page.waitForFunction(() => document.querySelector('#src-name')?.value === 'Teapot');
    release();
    while (model.answered === answered) await new Promise((r) => setTimeout(r, 20));

    // The teapot's own translation: source and texts are the teapot's.
    await page.getByLabel(text('editor', 'translate_to')).selectOption('2');
    await page.getByRole('button', { name: text('editor', 'translate'), exact: true }).click();
    await page.locator('#tr-name').waitFor();
    assert.equal(await page.locator('.side-by-side').count(), 1);
    assert.equal(await page.locator('#tr-name').inputValue(), 'Czajniczek');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'tr-name');
    assert.equal(await page.locator('.source[data-field="name"]').innerText(), 'Teapot');
    await page.getByRole('button', { name: text('editor', 'save_translation', { lang: 'Polish' }) }).click();
    await page.locator('#translation-status [role="status"]').waitFor();
    assert.equal(stored(30, 2, 'name'), 'Czajniczek');
    assert.equal(stored(7, 2, 'name'), null, 'nothing was saved into the mug');
    assert.deepEqual(questions, [], 'a translation still on its way is no unsaved work');

    // A translation that arrived is unsaved work: leaving asks, staying keeps it, leaving drops it.
    await openRow(page, 7, 1);
    await page.getByLabel(text('editor', 'translate_to')).selectOption('2');
    await page.getByRole('button', { name: text('editor', 'translate'), exact: true }).click();
    await page.locator('#tr-name').waitFor();
    assert.equal(await page.locator('#tr-name').inputValue(), 'Kubek');
    await page.getByRole('link', { name: text('editor', 'to_list') }).click();
    assert.deepEqual(questions, [text('editor', 'translation_leave')]);
    assert.equal(page.url(), editorAddress(7, 1));
    assert.equal(await page.locator('#tr-name').inputValue(), 'Kubek');
    answer = 'accept';
    await page.getByRole('link', { name: text('editor', 'to_list') }).click();
    await page.waitForURL(`${server.origin}/en`);
    await page.getByRole('link', { name: text('list', 'cell_label', { product: 'Teapot', lang: 'English', state: text('list', 'state_present') }) }).click();
    await page.waitForFunction(() => document.querySelector('#src-name')?.value === 'Teapot');
    assert.equal(await page.locator('.side-by-side').count(), 0);
    assert.equal(stored(7, 2, 'name'), null);
    assert.equal(stored(30, 2, 'name'), 'Czajniczek');
    // Dropped on purpose, it is not offered back either.
    await openRow(page, 7, 1);
    assert.equal(await page.getByRole('region', { name: text('editor', 'draft_title') }).count(), 0);
    assert.equal(await page.locator('.side-by-side').count(), 0);
  } finally {
    await context.close();
  }
});

test('a draft is offered back after the session expired; sign-out asks only with unsaved changes', async () => {
  const context = await newContext();
  const page = await context.newPage();
  const questions = [];
  page.on('dialog', (d) => { questions.push(d.message()); void d.dismiss(); });
  try {
    await signIn(page);
    await openRow(page, 8, 1);
    await page.locator('#src-name').fill('Bowl, large');
    await page.locator('#src-meta_title').fill('Large bowl');

    // The session ends under the user: Save leads to the sign-in, which comes back here.
    await context.clearCookies();
    await saveButton(page).click();
    await page.waitForURL(`${server.origin}/en/sign-in`);
    await fillSignIn(page);
    await page.waitForURL(editorAddress(8, 1));
    const offer = page.getByRole('region', { name: text('editor', 'draft_title') });
    await offer.waitFor();
    assert.equal(await page.locator('#src-name').inputValue(), 'Bowl', 'nothing taken before the user says so');
    await page.screenshot({ path: path.join(artifactDir, 'draft-offered.png'), fullPage: true });
    await offer.getByRole('button', { name: text('editor', 'draft_restore') }).click();
    assert.equal(await page.locator('#src-name').inputValue(), 'Bowl, large');
    assert.equal(await page.locator('#src-meta_title').inputValue(), 'Large bowl');
    await page.getByText(text('editor', 'unsaved_count', { count: 2 })).waitFor();
    await saveButton(page).click();
    await okStatus(page).waitFor();
    assert.equal(stored(8, 1, 'name'), 'Bowl, large');
    assert.equal(stored(8, 1, 'meta_title'), 'Large bowl');
    assert.equal(stored(8, 2, 'name'), 'Miska');

    // An edited translation outlives the session the same way, and is saved where it belongs.
    await page.getByLabel(text('editor', 'translate_to')).selectOption('2');
    await page.getByRole('button', { name: text('editor', 'translate'), exact: true }).click();
    await page.locator('#tr-name').fill('Miska, duża');
    await context.clearCookies();
    await page.getByRole('button', { name: text('editor', 'save_translation', { lang: 'Polish' }) }).click();
    await page.waitForURL(`${server.origin}/en/sign-in`);
    await fillSignIn(page);
    await page.waitForURL(editorAddress(8, 1));
    await offer.getByRole('button', { name: text('editor', 'draft_restore') }).click();
    assert.equal(await page.locator('#tr-name').inputValue(), 'Miska, duża');
    await page.getByRole('button', { name: text('editor', 'save_translation', { lang: 'Polish' }) }).click();
    await page.locator('#translation-status [role="status"]').waitFor();
    assert.equal(stored(8, 2, 'name'), 'Miska, duża');
    assert.equal(stored(8, 1, 'name'), 'Bowl, large');
    // Saved: nothing is kept to offer.
    await page.reload();
    await page.locator('#src-name').waitFor();
    assert.equal(await offer.count(), 0);

    // Saved: nothing is offered any more.
    const other = await context.newPage();
    await openRow(other, 8, 1);
    assert.equal(await other.getByRole('region', { name: text('editor', 'draft_title') }).count(), 0);

    // An edit left in one tab is offered in another; discarded, it is gone.
    await page.locator('#src-name').fill('Bowl X');
    await other.reload();
    await other.getByRole('region', { name: text('editor', 'draft_title') }).getByRole('button', { name: text('editor', 'draft_discard') }).click();
    await other.reload();
    await other.locator('#src-name').waitFor();
    assert.equal(await other.getByRole('region', { name: text('editor', 'draft_title') }).count(), 0);
    assert.equal(await other.locator('#src-name').inputValue(), 'Bowl, large');

    // The interface's language changes around the open edit, which stays: nothing to ask.
    await page.getByRole('navigation').getByLabel(seedText('app', 'language', 1)).selectOption('pl');
    await page.waitForURL(`${server.origin}/pl/product?shop=1&product=8&lang=1`);
    await page.getByRole('heading', { name: text('editor', 'texts_in', { lang: 'Angielski' }, 2) }).waitFor();
    assert.equal(await page.locator('#src-name').inputValue(), 'Bowl X');
    assert.deepEqual(questions, []);
    await page.getByRole('navigation').getByLabel(seedText('app', 'language', 2)).selectOption('en');
    await page.getByRole('heading', { name: text('editor', 'texts_in', { lang: 'English' }) }).waitFor();

    // Sign-out: the unsaved edit makes it ask, with what happens to the edit; refused, all stays.
    await page.getByRole('button', { name: seedText('account', 'sign_out', 1) }).click();
    assert.deepEqual(questions, [seedText('app', 'sign_out_unsaved', 1)]);
    assert.equal(await page.locator('#src-name').inputValue(), 'Bowl X');
    // Without unsaved changes it just signs out.
    await other.getByRole('button', { name: seedText('account', 'sign_out', 1) }).click();
    await other.waitForURL(`${server.origin}/en/sign-in`);
    assert.equal(questions.length, 1);
  } finally {
    await context.close();
  }
});

test('a conflict between two tabs shows both versions and lets the user choose', async () => {
  const context = await newContext();
  const [a, b] = [await context.newPage(), await context.newPage()];
  try {
    await signIn(a);
    await openRow(a, 9, 1);
    await openRow(b, 9, 1);

    await a.locator('#src-description_short').fill('<p>Short, from A</p>');
    await saveButton(a).click();
    await okStatus(a).waitFor();

    // B started from the older texts: its save is refused and both versions are shown.
    await b.locator('#src-name').fill('Jug from B');
    await saveButton(b).click();
    const conflict = b.getByRole('region', { name: text('editor', 'conflict_title') });
    await conflict.waitFor();
    await b.getByRole('alert').filter({ hasText: text('editor', 'conflict') }).waitFor();
    const cells = async (field) => [await conflict.locator(`tr[data-field="${field}"] .yours`).innerText(), await conflict.locator(`tr[data-field="${field}"] .theirs`).innerText()];
    assert.deepEqual(await cells('name'), ['Jug from B', 'Jug']);
    assert.deepEqual(await cells('description_short'), ['<p>Short</p>', '<p>Short, from A</p>']);
    assert.equal(stored(9, 1, 'name'), 'Jug');
    await b.screenshot({ path: path.join(artifactDir, 'conflict.png'), fullPage: true });

    // Keeping B's changes keeps A's too.
    await conflict.getByRole('button', { name: text('editor', 'keep_mine') }).click();
    await okStatus(b).waitFor();
    assert.equal(stored(9, 1, 'name'), 'Jug from B');
    assert.equal(stored(9, 1, 'description_short'), '<p>Short, from A</p>');
    assert.equal(await b.locator('#src-description_short').inputValue(), '<p>Short, from A</p>');

    // Now A is behind; it takes the saved texts and drops its own.
    await a.locator('#src-name').fill('Jug from A');
    await saveButton(a).click();
    const conflictA = a.getByRole('region', { name: text('editor', 'conflict_title') });
    await conflictA.getByRole('button', { name: text('editor', 'take_theirs') }).click();
    assert.equal(await a.locator('#src-name').inputValue(), 'Jug from B');
    assert.equal(await saveButton(a).isDisabled(), true);
    assert.equal(stored(9, 1, 'name'), 'Jug from B');
  } finally {
    await context.close();
  }
});

test('changed fields, a markup error that names its field, outdated translations, revisions restored', async () => {
  const context = await newContext();
  const page = await context.newPage();
  try {
    await signIn(page);
    await openRow(page, 31, 1);
    assert.equal(await page.title(), titled('Kettle – English'));
    await page.waitForFunction(() => document.activeElement?.id === 'src-name');

    // A translation into Polish, saved with where it came from.
    await page.getByLabel(text('editor', 'translate_to')).selectOption('2');
    await page.getByRole('button', { name: text('editor', 'translate'), exact: true }).click();
    await page.locator('#tr-name').waitFor();
    await page.getByRole('button', { name: text('editor', 'save_translation', { lang: 'Polish' }) }).click();
    await page.locator('#translation-status [role="status"]').waitFor();
    assert.equal(stored(31, 2, 'name'), 'Czajnik');
    assert.equal(stored(31, 2, 'description_short'), '<p>Stalowy</p>');

    // A changed field is marked; its saved text shows on demand.
    await page.locator('#src-name').fill('Kettle, 2 l');
    const field = page.locator('.field[data-field="name"]');
    await field.locator('.mark').filter({ hasText: text('editor', 'changed') }).waitFor();
    assert.equal(await page.locator('.field.changed').count(), 1);
    await field.getByRole('button', { name: text('editor', 'show_old') }).click();
    assert.equal(await field.locator('.old').innerText(), 'Kettle');

    // A markup error names the field it is in.
    await page.locator('#src-description').fill('<p>Two <b>litres</p>');
    await saveButton(page).click();
    await page.locator('#save-status [role="alert"]').filter({ hasText: `${text('editor', 'field_description')}: ${seedText('error', 'err_invalid_html', 1)}` }).waitFor();
    assert.equal(await page.locator('#src-description').getAttribute('aria-invalid'), 'true');
    assert.equal(await page.locator('#src-name').getAttribute('aria-invalid'), null);
    assert.equal(stored(31, 1, 'name'), 'Kettle');

    await page.locator('#src-description').fill('<p>Two <b>litres</b></p>');
    await saveButton(page).click();
    await okStatus(page).waitFor();
    assert.equal(stored(31, 1, 'name'), 'Kettle, 2 l');
    assert.equal(await page.locator('.field.changed').count(), 0);

    // The source changed after the translation: Polish is outdated in the list.
    await page.goto(`${server.origin}/en?q=31`);
    await page.getByRole('link', { name: text('list', 'cell_label', { product: 'Kettle, 2 l', lang: 'Polish', state: text('list', 'state_outdated') }) }).waitFor();
    await page.goto(`${server.origin}/en?state=outdated&in=2`);
    await page.getByText(text('list', 'count', { count: 1 })).waitFor();

    // The earlier texts, newest first; the first restored.
    await openRow(page, 31, 1);
    await page.getByRole('button', { name: text('revisions', 'show') }).click();
    const entries = page.locator('.revision-list > li');
    await entries.first().waitFor();
    assert.equal(await entries.count(), 1);
    assert.equal(await entries.first().locator('dd[data-field="name"]').textContent(), 'Kettle');
    await entries.first().getByRole('button', { name: text('revisions', 'restore') }).click();
    await page.waitForFunction(() => document.querySelector('#src-name')?.value === 'Kettle');
    await okStatus(page).waitFor();
    assert.equal(stored(31, 1, 'name'), 'Kettle');
    assert.equal(stored(31, 1, 'description'), '');
    // What the restore replaced is a revision in turn.
    await page.waitForFunction(() => document.querySelectorAll('.revision-list > li').length === 2);
    assert.equal(await entries.first().locator('dd[data-field="name"]').textContent(), 'Kettle, 2 l');
    await page.screenshot({ path: path.join(artifactDir, 'revisions.png'), fullPage: true });
  } finally {
    await context.close();
  }
});

test('every Tab stop of the list and the editor shows a focus ring', async () => {
  const context = await newContext();
  const page = await context.newPage();
  try {
    await signIn(page);
    for (const address of [`${server.origin}/en?q=Bowl`, editorAddress(8, 1)]) {
      await page.goto(address);
      await heading(page).waitFor();
      await page.locator('table.products, #src-name').first().waitFor();
      // From the field that has the focus round the whole page once (the page's end counts once).
      const stopOf = () => page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        const s = getComputedStyle(el);
        return {
          key: [...document.querySelectorAll('*')].indexOf(el),
          name: `${el.tagName.toLowerCase()}#${el.id}.${el.className}:${(el.textContent ?? '').slice(0, 30)}`,
          ring: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0,
        };
      });
      const seen = new Set();
      const bare = [];
      let ends = 0;
      for (let stop = await stopOf(); ends < 2; stop = await stopOf()) {
        if (!stop) ends++;
        else if (seen.has(stop.key)) break;
        else {
          seen.add(stop.key);
          if (!stop.ring) bare.push(stop.name);
        }
        await page.keyboard.press('Tab');
      }
      assert.ok(seen.size > 5, `${address}: only ${seen.size} Tab stops`);
      assert.deepEqual(bare, [], `${address}: Tab stops without a focus ring`);
    }
  } finally {
    await context.close();
  }
});
