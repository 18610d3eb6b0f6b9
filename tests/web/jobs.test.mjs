// Translation jobs in the back office, driven in headless Chromium against the built server, its
// real sign-in, a fresh database and the model stand-in: a job started from the product list,
// followed to its end on the job screen, and its translations approved from the review queue into
// the shop's table.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { EDITOR, launchChromium, seedText, startCatalogueServer, startModel } from './support.mjs';

const PAGE_TIMEOUT_MS = 60_000;
const artifactDir = path.join(process.env.TM_ARTIFACT_DIR ?? path.resolve('artifacts'), 'jobs');

const { email: EWA, password: PASSWORD } = EDITOR;
const WORDS = [['Teapot', 'Czajniczek'], ['Kettle', 'Czajnik'], ['White', 'Biały'], ['Steel', 'Stalowy'], ['Mug', 'Kubek']];

// Shop 1 in English only, except the bowl, which has its Polish texts already.
const PRODUCTS = [
  [7, 1, 'Mug', '<p>White</p>'], [8, 1, 'Bowl', '<p>Deep</p>'], [8, 2, 'Miska', '<p>Głęboka</p>'],
  [30, 1, 'Teapot', '<p>White</p>'], [31, 1, 'Kettle', '<p>Steel</p>'],
];

let server;
let model;
let browser;

before(async () => {
  model = await startModel(WORDS);
  server = await startCatalogueServer('jobs', model, PRODUCTS);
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
  const lines = server.sql(`SELECT \`${column}\` FROM ps_product_lang WHERE id_product = ${product} AND id_shop = 1 AND id_lang = ${lang}`).toString().split('\n').slice(0, -1);
  return lines.length > 1 ? lines[1] : null;
}

const text = (component, key, vars = {}, lang = 1) =>
  Object.entries(vars).reduce((s, [k, v]) => s.replaceAll(`{${k}}`, String(v)), seedText(component, key, lang));

async function signIn(page) {
  await page.goto(`${server.origin}/en/sign-in`);
  await page.getByLabel(seedText('account', 'email', 1)).fill(EWA);
  await page.getByLabel(seedText('account', 'password', 1)).fill(PASSWORD);
  await page.getByRole('button', { name: seedText('account', 'sign_in', 1), exact: true }).click();
  await page.waitForURL(`${server.origin}/en`);
}

// The figures of one language's row on the job screen.
async function langRow(page, lang) {
  const row = page.locator(`table.job-langs tr[data-lang="${lang}"]`);
  return {
    done: await row.locator('td.done').innerText(),
    failed: await row.locator('td.failed').innerText(),
    remaining: await row.locator('td.remaining').innerText(),
  };
}

test('a job for every product missing in Polish, from the list through its progress to the shop', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'en-US' });
  context.setDefaultTimeout(PAGE_TIMEOUT_MS);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  try {
    await signIn(page);
    await page.getByLabel(text('list', 'state_filter')).selectOption({ label: text('list', 'state_missing_in', { lang: 'Polish' }) });
    await page.getByText(text('list', 'count', { count: 3 })).waitFor();

    // Ticked products, then the whole filter instead; the count follows the choices.
    const status = page.locator('.job-start [role="status"]');
    await page.getByLabel(text('jobs', 'select_product', { product: 'Mug' })).check();
    await page.getByRole('group', { name: text('jobs', 'to') }).getByLabel('Polish').check();
    await status.filter({ hasText: text('jobs', 'item_count', { products: 1, langs: 1, items: 1 }) }).waitFor();
    await page.getByLabel(text('jobs', 'all_missing', { count: 3, lang: 'Polish' })).check();
    await status.filter({ hasText: text('jobs', 'item_count', { products: 3, langs: 1, items: 3 }) }).waitFor();

    // The model waits until the screen has shown the job under way.
    const release = model.hold();
    await page.getByRole('button', { name: text('jobs', 'start'), exact: true }).click();
    await page.waitForURL(/\/en\/job\?id=\d+/);
    const jobId = Number(new URL(page.url()).searchParams.get('id'));
    await page.locator('#job-state').filter({ hasText: text('jobs', 'state_running') }).waitFor();
    assert.deepEqual(await langRow(page, 2), { done: '0', failed: '0', remaining: '3' });

    // A second tab on the same job, as after a reload.
    const other = await context.newPage();
    await other.goto(page.url());
    await other.locator('#job-state').filter({ hasText: text('jobs', 'state_running') }).waitFor();

    release();
    for (const p of [page, other]) {
      await p.locator('#job-state').filter({ hasText: text('jobs', 'state_finished') }).waitFor();
      await p.waitForFunction(() => document.querySelector('table.job-langs tr[data-lang="2"] td.done')?.textContent === '3');
      assert.deepEqual(await langRow(p, 2), { done: '3', failed: '0', remaining: '0' });
    }
    await other.close();
    await page.screenshot({ path: path.join(artifactDir, 'job.png'), fullPage: true });
    // Nothing in the shop's table before a person approves.
    assert.equal(stored(30, 2, 'name'), null);

    // The review queue: one draft edited and approved, one rejected, the rest approved together.
    await page.getByRole('link', { name: text('jobs', 'to_review') }).click();
    await page.waitForURL(`${server.origin}/en/review?job=${jobId}`);
    const card = (product) => page.locator('article.draft').filter({ has: page.getByRole('heading', { name: text('review', 'draft_title', { product, from: 'English', to: 'Polish' }) }) });
    await card(30).waitFor();
    assert.equal(await page.locator('article.draft').count(), 3);
    // Rendered in a sandboxed frame first; as markup on demand.
    const frame = card(30).locator('iframe[title="' + text('review', 'translation_of', { field: seedText('editor', 'field_description_short', 1) }) + '"]');
    assert.equal(await frame.getAttribute('sandbox'), '');
    assert.match(await frame.getAttribute('srcdoc'), /<p>Biały<\/p>/);
    await card(30).getByLabel(text('review', 'as_markup')).check();
    assert.equal(await card(30).getByLabel(seedText('editor', 'field_name', 1)).inputValue(), 'Czajniczek');
    await card(30).getByLabel(seedText('editor', 'field_name', 1)).fill('Czajniczek biały');
    await card(30).getByRole('button', { name: text('review', 'approve'), exact: true }).click();
    await page.getByText(text('review', 'approved', { product: 30 })).waitFor();
    assert.equal(stored(30, 2, 'name'), 'Czajniczek biały');
    assert.equal(stored(30, 2, 'description_short'), '<p>Biały</p>');

    await card(7).getByRole('button', { name: text('review', 'reject'), exact: true }).click();
    await page.getByText(text('review', 'rejected', { product: 7 })).waitFor();
    await page.getByRole('button', { name: text('review', 'approve_clean', { count: 1 }) }).click();
    await page.getByText(text('review', 'approved_many', { count: 1 })).waitFor();
    await page.getByText(text('review', 'none')).waitFor();
    await page.screenshot({ path: path.join(artifactDir, 'review.png'), fullPage: true });

    assert.equal(stored(31, 2, 'name'), 'Czajnik');
    assert.equal(stored(31, 2, 'description_short'), '<p>Stalowy</p>');
    assert.equal(stored(7, 2, 'name'), null, 'a rejected translation stays out of the shop');
    // The bowl had its Polish texts: the filter left it out, they are as they were.
    assert.equal(stored(8, 2, 'name'), 'Miska');
  } catch (e) {
    await page.screenshot({ path: path.join(artifactDir, 'failed.png'), fullPage: true });
    throw new Error(`${e.message}\n${problems.join('\n')}`);
  } finally {
    await context.close();
  }
});
