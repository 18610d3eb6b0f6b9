// The built server as a process, seen by a real browser: headless Chromium opens the documentation
// page, which must render every operation of the API document from files of the server alone.
// Also the server's answers against the schemas that the document gives them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { launchChromium, operations, readDocument, requireTool, startServer } from './support.mjs';

const SwaggerParser = requireTool('@apidevtools/swagger-parser');

// A host name that is not a loopback name: the page must still load nothing from elsewhere.
const PAGE_HOST = 'docs.trellan.test';
// Bounded waits of the browser (rendering under the sanitizer build is slow).
const PAGE_LOAD_TIMEOUT_MS = 60_000;
const artifactDir = process.env.TM_ARTIFACT_DIR ?? path.resolve('artifacts');

const doc = readDocument();
let server;

before(async () => {
  server = await startServer();
});

after(async () => {
  if (!server) return;
  const status = await server.stop();
  assert.equal(status, 0, `the server did not exit cleanly:\n${server.log()}`);
});

test('server answers have the keys of their documented schemas', async () => {
  const resolved = await SwaggerParser.dereference(structuredClone(doc));
  const schemaOf = (p) => resolved.paths[p].get.responses['200'].content['application/json'].schema;
  const fetchJson = async (p) => {
    const r = await fetch(server.origin + p);
    assert.equal(r.status, 200, p);
    return r.json();
  };

  const health = await fetchJson('/health');
  assert.deepEqual(Object.keys(health).sort(), Object.keys(schemaOf('/health').properties).sort());

  const langs = await fetchJson('/api/v1/langs');
  const langsSchema = schemaOf('/api/v1/langs');
  assert.deepEqual(Object.keys(langs).sort(), Object.keys(langsSchema.properties).sort());
  assert.ok(langs.items.length > 0);
  const languageKeys = Object.keys(langsSchema.properties.items.items.properties);
  for (const lang of langs.items) {
    for (const key of Object.keys(lang)) assert.ok(languageKeys.includes(key), `language key ${key}`);
  }

  const settings = await fetchJson('/api/v1/settings');
  const settingsSchema = schemaOf('/api/v1/settings').properties.items.allOf[0];
  assert.deepEqual(Object.keys(settings.items), Object.keys(settingsSchema.properties));
  for (const [section, value] of Object.entries(settings.items)) {
    assert.deepEqual(Object.keys(value), Object.keys(settingsSchema.properties[section].properties), section);
  }
});

test('the documentation page renders every operation from the server itself', async () => {
  const browser = await launchChromium([`--host-resolver-rules=MAP ${PAGE_HOST} 127.0.0.1`]);
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const origin = `http://${PAGE_HOST}:${server.port}`;
    const requested = [];
    const failed = [];
    page.on('request', (req) => requested.push(req.url()));
    page.on('requestfailed', (req) => failed.push(req.url()));
    page.on('response', (res) => { if (res.status() >= 400) failed.push(`${res.status()} ${res.url()}`); });
    // A script or style that the page's Content-Security-Policy refuses is a console error.
    const consoleErrors = [];
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
    page.on('pageerror', (e) => consoleErrors.push(e.message));

    const answer = await page.goto(`${origin}/swagger/index.html`, { timeout: PAGE_LOAD_TIMEOUT_MS });
    assert.equal(answer.status(), 200);
    const policy = answer.headers()['content-security-policy'] ?? '';
    const scriptSources = /(?:^|;)\s*script-src ([^;]*)/.exec(policy)?.[1] ?? '';
    assert.match(scriptSources, /'self'/, policy);
    assert.doesNotMatch(scriptSources, /unsafe-inline|unsafe-eval|\*/, policy);
    assert.match(policy, /frame-ancestors 'none'/);
    assert.equal(answer.headers()['x-content-type-options'], 'nosniff');
    assert.equal(answer.headers()['referrer-policy'], 'same-origin');
    assert.equal(answer.headers()['strict-transport-security'], undefined, 'HSTS outside production');
    assert.equal(await page.title(), 'API Documentation');
    await page.locator('.information-container .title').filter({ hasText: doc.info.title })
      .waitFor({ timeout: PAGE_LOAD_TIMEOUT_MS });

    const ops = operations(doc);
    for (const { method, path: p, op } of ops) {
      // Swagger UI's element of an operation: its tag and operationId; method and path shown in it.
      const block = page.locator(`#operations-${op.tags[0]}-${op.operationId}`);
      await block.waitFor({ timeout: PAGE_LOAD_TIMEOUT_MS });
      assert.equal((await block.locator('.opblock-summary-method').innerText()).toLowerCase(), method, op.operationId);
      assert.equal((await block.locator('.opblock-summary-path').getAttribute('data-path')), p, op.operationId);
    }
    assert.equal(await page.locator('.opblock').count(), ops.length);

    // The page works under its policy: an operation opens with its example answer and can be
    // tried (not sent: the document's server address is another port), a schema unfolds.
    const login = page.locator('#operations-Auth-login');
    await login.locator('.opblock-summary').click();
    await login.locator('.responses-table .response-col_status').first().waitFor({ timeout: PAGE_LOAD_TIMEOUT_MS });
    await login.getByRole('button', { name: 'Try it out' }).click();
    await login.getByRole('button', { name: 'Execute' }).waitFor({ timeout: PAGE_LOAD_TIMEOUT_MS });
    const schema = page.locator('#model-LoginRequest');
    await schema.locator('button').first().click();
    await schema.locator('.property-row').first().waitFor({ timeout: PAGE_LOAD_TIMEOUT_MS });
    assert.deepEqual(consoleErrors, []);

    mkdirSync(artifactDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactDir, 'swagger-ui.png'), fullPage: true });

    for (const file of ['swagger-ui.css', 'swagger-ui-bundle.js', 'swagger-ui-standalone-preset.js']) {
      assert.ok(requested.includes(`${origin}/swagger-ui/5.11.0/${file}`), file);
    }
    assert.ok(requested.includes(`${origin}/openapi.json`));
    assert.deepEqual(requested.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith('data:')), []);
    // Nothing failed, the icon that the browser asks for on its own included.
    assert.deepEqual(failed, []);
  } finally {
    await browser.close();
  }
});
