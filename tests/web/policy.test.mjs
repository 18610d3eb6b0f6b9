// The back office under the headers it is served with, in headless Chromium: its screens load and
// work with nothing refused by their Content-Security-Policy, another site cannot frame them, and
// the editor's sandboxed preview shows a text's own styles while its scripts stay refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchChromium, startEditorServer, startServer } from './support.mjs';

const PAGE_TIMEOUT_MS = 60_000;
// A host name that maps to the loopback address but is another site than the server's.
const OTHER_SITE = 'elsewhere.test';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchChromium([`--host-resolver-rules=MAP ${OTHER_SITE} 127.0.0.1`]);
});

after(async () => {
  await browser?.close();
  const status = server ? await server.stop() : 0;
  assert.equal(status, 0, `the server did not exit cleanly:\n${server?.log()}`);
});

// A page that records what its policy refuses (in every frame), the errors its scripts throw and
// the console errors other than failed loads (a 401 of the session check is an answer the app
// expects, not a fault).
async function watchedPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(PAGE_TIMEOUT_MS);
  const seen = { violations: [], errors: [] };
  await page.exposeFunction('reportViolation', (v) => seen.violations.push(v));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.reportViolation?.({ directive: e.effectiveDirective, document: e.documentURI, source: e.sourceFile, sample: e.sample });
    });
  });
  page.on('pageerror', (e) => seen.errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) seen.errors.push(m.text());
  });
  return { page, seen };
}

test('every screen without a session loads and works with nothing refused', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'en-US' });
  const { page, seen } = await watchedPage(context);
  try {
    for (const p of ['/', '/en/register', '/en/forgot-password', '/pl/sign-in', '/en/verify-email?token=x', '/en/reset-password?token=x']) {
      const answer = await page.goto(`${server.origin}${p}`);
      assert.equal(answer.status(), 200, p);
      assert.match(answer.headers()['content-security-policy'] ?? '', /^script-src 'self'; style-src 'self';/, p);
      await page.locator('main h1').waitFor();
      // The styles of our own stylesheet apply: the page is laid out, not bare markup.
      assert.notEqual(await page.locator('body').evaluate((b) => getComputedStyle(b).fontFamily), '', p);
    }
    // A form that talks to the server: the password rule as one types on the registration screen.
    await page.goto(`${server.origin}/en/register`);
    await page.locator('input[type="password"]').first().fill('short');
    await page.locator('input[type="password"]').first().fill('Long enough 12345');
    assert.deepEqual(seen.violations, []);
    assert.deepEqual(seen.errors, []);
  } finally {
    await context.close();
  }
});

test('another site cannot show the back office in a frame', async () => {
  // A page of the other site that frames the sign-in screen.
  const framing = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><iframe id="f" src="${server.origin}/en/sign-in"></iframe>`);
  });
  await new Promise((resolve) => framing.listen(0, '127.0.0.1', resolve));
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(PAGE_TIMEOUT_MS);
    const refused = new Promise((resolve) => {
      page.on('console', (m) => { if (/frame-ancestors/.test(m.text())) resolve(m.text()); });
    });
    await page.goto(`http://${OTHER_SITE}:${framing.address().port}/`);
    assert.match(await refused, /frame-ancestors 'none'/);
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.equal(await frame?.locator('main h1').count() ?? 0, 0, 'the framed screen did not render');
  } finally {
    await context.close();
    await new Promise((resolve) => framing.close(resolve));
  }
});

test("the editor's preview: the text's styles shown, its scripts refused, nothing else refused", async () => {
  // No translation is asked for: the model's address is only required to be set.
  const editor = await startEditorServer({ OPENAI_BASE_URL: 'http://127.0.0.1:9/v1' });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'en-US',
    extraHTTPHeaders: { Authorization: `Bearer ${editor.token}` } });
  const { page, seen } = await watchedPage(context);
  try {
    editor.sql(`INSERT INTO ps_product_lang (id_product, id_shop, id_lang, name, description, description_short, \`usage\`)
      VALUES (7, 1, 1, 'Mug', '<p style="color: rgb(200, 0, 0)">A <b>mug</b></p>', '', '')`);
    await page.goto(`${editor.origin}/en?shop=1&product=7&lang=1`);
    await page.locator('#src-description').waitFor();
    // The description's preview: the frame that holds the stored paragraph.
    await page.locator('iframe.preview').first().waitFor();
    const previews = page.locator('iframe.preview');
    let preview;
    for (let i = 0; i < await previews.count() && !preview; i++) {
      if (await previews.nth(i).contentFrame().locator('b').filter({ hasText: 'mug' }).count() > 0) preview = previews.nth(i);
    }
    assert.ok(preview, 'a preview of the description');
    const styled = preview.contentFrame().locator('p').filter({ hasText: 'mug' });
    assert.equal(await styled.evaluate((p) => getComputedStyle(p).color), 'rgb(200, 0, 0)');
    assert.deepEqual(seen.violations, []);
    assert.deepEqual(seen.errors, []);

    // A script typed into a text runs nowhere: the sandbox and the policy both refuse it.
    await page.locator('#src-description').fill('<p>A <i>big</i> mug<script>parent.document.title = "x"</script></p>');
    await preview.contentFrame().locator('i').filter({ hasText: 'big' }).waitFor();
    assert.notEqual(await page.title(), 'x');
    const unexpected = seen.violations.filter((v) => !(v.document === 'about:srcdoc' && v.directive.startsWith('script-src')));
    assert.deepEqual(unexpected, []);
    assert.deepEqual(seen.errors.filter((e) => !/about:srcdoc|sandboxed|script-src/.test(e)), []);
  } finally {
    await context.close();
    const status = await editor.stop();
    assert.equal(status, 0, `the editor's server did not exit cleanly:\n${editor.log()}`);
  }
});
