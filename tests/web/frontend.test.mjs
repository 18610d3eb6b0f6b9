// The back office as people use it: the built front end delivered by the real server, driven in
// headless Chromium. The screens without sign-in are checked always; the whole account and editor
// flow needs the authentication routes and runs once the server has them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { gzipSync } from 'node:zlib';
import { findOnPath, freePort, launchChromium, seedText, sourceDir, startEditorServer, startModel, startServer } from './support.mjs';

// Bounded waits of the browser (rendering under the sanitizer build is slow).
const PAGE_TIMEOUT_MS = 60_000;
const MAIL_TIMEOUT_MS = 60_000;
// What the first load may cost in JavaScript, compressed.
const FIRST_LOAD_JS_GZIP_LIMIT = 150 * 1024;
const NARROW_VIEWPORT = { width: 375, height: 800 };
const artifactDir = path.join(process.env.TM_ARTIFACT_DIR ?? path.resolve('artifacts'), 'frontend');

// A real SMTP server (aiosmtpd) that accepts any credentials on loopback and prints each message
// as one JSON line with its decoded text parts.
const SMTP_PEER = `
import asyncio, json, sys
from email import message_from_bytes, policy
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

class Capture:
    async def handle_DATA(self, server, session, envelope):
        msg = message_from_bytes(envelope.content, policy=policy.default)
        parts = [p.get_content() for p in msg.walk() if p.get_content_maintype() == 'text']
        print(json.dumps({'to': envelope.rcpt_tos, 'subject': str(msg['Subject']), 'body': '\\n'.join(parts)}), flush=True)
        return '250 OK'

ctl = Controller(Capture(), hostname='127.0.0.1', port=int(sys.argv[1]),
                 authenticator=lambda *a: AuthResult(success=True), auth_require_tls=False)
ctl.start()
print('ready', flush=True)
sys.stdin.read()
ctl.stop()
`;

async function startSmtp() {
  const python = findOnPath('python3');
  assert.ok(python, 'python3 is not installed (scripts/install-deps.sh)');
  const port = await freePort();
  // Debian's python3 has aiosmtpd; a python3 of its own earlier on PATH may not.
  const interpreter = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : python;
  const child = spawn(interpreter, ['-c', SMTP_PEER, String(port)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const mails = [];
  const waiting = [];
  const lines = readline.createInterface({ input: child.stdout });
  const ready = new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`the SMTP peer ended with ${code}`)));
    lines.on('line', (line) => {
      if (line === 'ready') return resolve();
      mails.push(JSON.parse(line));
      for (const w of waiting.splice(0)) w();
    });
  });
  await ready;
  // The n-th mail to that address (the first by default); the administrator's notice may come
  // before or after it.
  const mailTo = async (address, n = 1) => {
    const found = () => mails.filter((m) => m.to.includes(address))[n - 1];
    let timedOut = false;
    const deadline = setTimeout(() => { timedOut = true; for (const w of waiting.splice(0)) w(); }, MAIL_TIMEOUT_MS);
    while (!found() && !timedOut) await new Promise((r) => waiting.push(r));
    clearTimeout(deadline);
    assert.ok(found(), `no mail to ${address} arrived within ${MAIL_TIMEOUT_MS} ms`);
    return found();
  };
  return {
    port,
    mailTo,
    stop: () => new Promise((r) => { child.on('exit', r); child.stdin.end(); }),
  };
}

const WORDS = [
  ['A mug with a handle', 'Kubek z uchem'], ['Ceramic mug', 'Kubek ceramiczny'], ['Big mug', 'Duży kubek'],
  ['In stock', 'Dostępny'], ['Mug', 'Kubek'], ['mug', 'kubek'], ['big', 'duży'], ['Short', 'Krótki'], ['Wash', 'Umyć'],
  ['Soon', 'Wkrótce'],
];

let server;
let model;
let smtp;
let browser;

before(async () => {
  model = await startModel(WORDS);
  smtp = await startSmtp();
  server = await startServer({
    settings: (origin) => ({
      APP_BASE_URL: origin,
      EMAIL_ENABLED: 'true',
      EMAIL_SMTP_HOST: '127.0.0.1',
      EMAIL_SMTP_PORT: String(smtp.port),
      EMAIL_SMTP_USER: 'mailer',
      EMAIL_SMTP_PASSWORD: 'mailer-password',
      EMAIL_FROM: 'shop@trellan.test',
      OPENAI_API_KEY: 'sk-test-front-end',
      OPENAI_BASE_URL: model.url,
      AUTH_JWT_SECRET: 'front-end-test-secret-0123456789abcdef',
      AUTH_JWT_EXPIRATION: '900',
      AUTH_REFRESH_EXPIRATION: '604800',
      // Only shows the Google button: the test never follows it.
      OAUTH_GOOGLE_CLIENT_ID: 'front-end-test.apps.example',
    }),
  });
  server.sql(`INSERT INTO ps_product_lang (id_product, id_shop, id_lang, description, description_short, link_rewrite,
      meta_description, meta_keywords, meta_title, name, available_now, available_later, delivery_in_stock,
      delivery_out_stock, \`usage\`)
    VALUES (7, 1, 1, '', '', 'mug', 'A mug with a handle', 'mug', 'Ceramic mug', 'Mug', 'In stock', '', '', '', '')`);
  browser = await launchChromium();
  mkdirSync(artifactDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  const status = server ? await server.stop() : 0;
  await smtp?.stop();
  await model?.stop();
  assert.equal(status, 0, `the server did not exit cleanly:\n${server?.log()}`);
});

async function newPage(viewport = { width: 1280, height: 900 }) {
  const context = await browser.newContext({ viewport, locale: 'en-US' });
  const page = await context.newPage();
  page.setDefaultTimeout(PAGE_TIMEOUT_MS);
  return { context, page };
}

const heading = (page) => page.locator('main h1');

test('the screens without sign-in: texts of the Frontend scope, language switch, password rule, mail-link pages', async (t) => {
  const { context, page } = await newPage();
  const scripts = [];
  page.on('response', (res) => { if (res.request().resourceType() === 'script') scripts.push(res); });
  try {
    // The start page of a browser without a session is the sign-in, in the browser's language.
    await page.goto(`${server.origin}/`);
    await page.waitForURL(`${server.origin}/en/sign-in`);
    await heading(page).filter({ hasText: seedText('account', 'sign_in_title', 1) }).waitFor();
    // The form's first field takes the focus.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'email');
    // Each screen its own title.
    assert.equal(await page.title(), `${seedText('account', 'sign_in_title', 1)} – ${seedText('app', 'title', 1)}`);
    assert.equal(await page.getByRole('link', { name: seedText('account', 'sign_in_google', 1) }).getAttribute('href'),
      '/api/v1/public/auth/google');
    await page.screenshot({ path: path.join(artifactDir, 'sign-in-en.png'), fullPage: true });

    // The first load's JavaScript, compressed as it would travel.
    let jsBytes = 0;
    for (const res of scripts) jsBytes += gzipSync(await res.body()).length;
    assert.ok(scripts.length > 0, 'the page loaded no script');
    assert.ok(jsBytes < FIRST_LOAD_JS_GZIP_LIMIT, `first load: ${jsBytes} bytes of gzip JavaScript`);
    t.diagnostic(`first load: ${jsBytes} bytes of JavaScript (gzip)`);

    // The language switcher: Polish texts, the lang_id cookie the server reads, kept on reload.
    await page.getByLabel(seedText('app', 'language', 1)).selectOption('pl');
    await page.waitForURL(`${server.origin}/pl/sign-in`);
    await heading(page).filter({ hasText: seedText('account', 'sign_in_title', 2) }).waitFor();
    const langCookie = (await context.cookies()).find((c) => c.name === 'lang_id');
    assert.equal(langCookie?.value, '2');
    await page.goto(`${server.origin}/`);
    await page.waitForURL(`${server.origin}/pl/sign-in`);
    // The server answers in the chosen language too.
    const settings = await page.evaluate(async () => (await fetch('/api/v1/settings')).json());
    assert.equal(settings.message, 'W porządku');

    // Links within the page, and the browser's back and forward buttons.
    await page.getByRole('link', { name: seedText('account', 'to_register', 2) }).click();
    await page.waitForURL(`${server.origin}/pl/register`);
    await heading(page).filter({ hasText: seedText('account', 'register_title', 2) }).waitFor();
    await page.goBack();
    await heading(page).filter({ hasText: seedText('account', 'sign_in_title', 2) }).waitFor();
    await page.goForward();
    await heading(page).filter({ hasText: seedText('account', 'register_title', 2) }).waitFor();

    // The password rule follows the typing, against the rule the server names.
    const rule = page.locator('#password-rule');
    const password = page.getByLabel(seedText('account', 'password', 2), { exact: true });
    // Characters are counted, not UTF-16 units (nine, six of them beyond the BMP, fall short); the
    // letters that count are ASCII ones.
    for (const [typed, met] of [['short1A', false], ['longenough123', false], ['LongEnough123', true], ['LongEnoughAbc', false],
      ['Ab1\u{1F600}\u{1F600}\u{1F600}\u{1F600}\u{1F600}\u{1F600}', false], ['Zdźbło-Łąka1', true], ['Źdźbło-Łąka1', false]]) {
      await password.fill(typed);
      await rule.filter({ hasText: seedText('account', met ? 'password_rule_met' : 'password_rule', 2) }).waitFor();
      assert.equal(await rule.getAttribute('class'), `hint ${met ? 'ok' : 'bad'}`, typed);
    }
    await page.getByLabel(seedText('account', 'confirm_password', 2)).fill('Different123');
    await page.getByText(seedText('account', 'passwords_differ', 2)).waitFor();
    await page.screenshot({ path: path.join(artifactDir, 'register-pl.png'), fullPage: true });

    // Every screen reachable by its address, the mail links' pages among them.
    for (const [address, component, key, notice] of [
      ['/en/forgot-password', 'account', 'forgot_title'],
      ['/en/resend-verification', 'account', 'resend_title'],
      ['/en/reset-password?token=abc', 'account', 'reset_title'],
      ['/en/reset-password', 'account', 'reset_title', 'link_incomplete'],
      ['/en/verify-email', 'account', 'verify_title', 'link_incomplete'],
      ['/en/no-such-screen', 'app', 'not_found'],
    ]) {
      await page.goto(server.origin + address);
      await heading(page).filter({ hasText: seedText(component, key, 1) }).waitFor();
      if (notice) await page.getByRole('alert').filter({ hasText: seedText('account', notice, 1) }).waitFor();
    }
    // The editor needs a session: without one its address leads to the sign-in.
    await page.goto(`${server.origin}/en?shop=1&product=7`);
    await page.waitForURL(`${server.origin}/en/sign-in`);
  } finally {
    await context.close();
  }
});

test('readable at 375 px: nothing wider than the screen', async () => {
  const { context, page } = await newPage(NARROW_VIEWPORT);
  try {
    for (const address of ['/en/sign-in', '/en/register']) {
      await page.goto(server.origin + address);
      await heading(page).waitFor();
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= NARROW_VIEWPORT.width, `${address} is ${width} px wide`);
    }
    await page.screenshot({ path: path.join(artifactDir, 'register-375.png'), fullPage: true });
  } finally {
    await context.close();
  }
});

// The site icons the page names, each as the server delivers it from the shipped files.
const ICONS = {
  '/favicon.ico': { file: 'assets/public/img/favicon.ico', type: 'image/x-icon' },
  '/img/favicon.svg': { file: 'assets/public/img/favicon.svg', type: 'image/svg+xml' },
};

test('the site icon: every icon the page links loads from the server, /favicon.ico among them', async () => {
  const { context, page } = await newPage();
  try {
    await page.goto(`${server.origin}/en/sign-in`);
    await heading(page).waitFor();
    const linked = await page.evaluate(() => [...document.querySelectorAll('link[rel~="icon"]')].map((l) => l.href));
    assert.deepEqual(linked.map((href) => new URL(href).pathname).sort(), Object.keys(ICONS).sort());
    for (const href of linked) {
      const { file, type } = ICONS[new URL(href).pathname];
      const r = await fetch(href);
      assert.equal(r.status, 200, href);
      assert.equal(r.headers.get('content-type'), type, href);
      assert.ok(Buffer.from(await r.arrayBuffer()).equals(readFileSync(path.join(sourceDir, file))), `${href} is ${file}`);
    }
    // The browser can draw each of them.
    const drawn = await page.evaluate((hrefs) => Promise.all(hrefs.map(async (href) => {
      const img = new Image();
      img.src = href;
      try {
        await img.decode();
        return img.naturalWidth > 0;
      } catch {
        return false;
      }
    })), linked);
    assert.deepEqual(drawn, linked.map(() => true), `the browser could not draw all of ${linked.join(', ')}`);
  } finally {
    await context.close();
  }
});

test('register, the link of the mail, the editor: translate, save, reload; a wrong password', async (t) => {
  const probe = await fetch(`${server.origin}/api/v1/public/auth/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
  });
  if (probe.status === 404 || probe.status === 405) {
    t.skip(`POST /api/v1/public/auth/login answers ${probe.status}: this server has no authentication routes yet`);
    return;
  }
  const { context, page } = await newPage();
  const email = 'anna.nowak@trellan.test';
  const password = 'Kubek-Porcelana1';
  try {
    await page.goto(`${server.origin}/en/register`);
    await page.getByLabel(seedText('account', 'first_name', 1)).fill('Anna');
    await page.getByLabel(seedText('account', 'last_name', 1)).fill('Nowak');
    await page.getByLabel(seedText('account', 'email', 1)).fill(email);
    await page.getByLabel(seedText('account', 'password', 1), { exact: true }).fill(password);
    await page.getByLabel(seedText('account', 'confirm_password', 1)).fill(password);
    await page.getByRole('button', { name: seedText('account', 'register', 1) }).click();
    await page.getByRole('status').filter({ hasText: seedText('auth', 'auth_registration_successful', 1) }).waitFor();

    const linkIn = (mail) => new RegExp(`${server.origin}/en/verify-email\\?token=[^\\s"'<>&]+`).exec(mail.body)?.[0];
    const first = linkIn(await smtp.mailTo(email));
    assert.ok(first, 'no verification link in the first mail');

    // As if the mail were lost: a new one asked for from the sign-in screen; its link verifies.
    await page.goto(`${server.origin}/en/sign-in`);
    await page.getByRole('link', { name: seedText('account', 'to_resend_verification', 1) }).click();
    await heading(page).filter({ hasText: seedText('account', 'resend_title', 1) }).waitFor();
    await page.getByLabel(seedText('account', 'email', 1)).fill(email);
    await page.getByRole('button', { name: seedText('account', 'send_verification_link', 1) }).click();
    await page.getByRole('status').filter({ hasText: seedText('auth', 'auth_verification_resent', 1) }).waitFor();
    const mail = await smtp.mailTo(email, 2);
    const link = linkIn(mail);
    assert.ok(link, `no verification link in the second mail:\n${mail.body}`);
    assert.notEqual(link, first);

    await page.goto(link);
    await page.waitForURL(`${server.origin}/en`);
    await heading(page).filter({ hasText: seedText('list', 'title', 1) }).waitFor();

    // The row was written into the shop's table under the running server: its address opens it.
    await page.goto(`${server.origin}/en/product?shop=1&product=7&lang=1`);
    const name = page.locator('#src-name');
    await name.waitFor();
    assert.equal(await name.inputValue(), 'Mug');
    assert.equal(await page.locator('#src-link_rewrite').inputValue(), 'mug');
    assert.equal(await page.locator('#src-link_rewrite').getAttribute('readonly'), '');

    const calls = model.calls.length;
    await page.getByLabel(seedText('editor', 'translate_to', 1)).selectOption('2');
    await page.getByRole('button', { name: seedText('editor', 'translate', 1), exact: true }).click();
    const translated = page.locator('#tr-name');
    await translated.waitFor();
    assert.equal(await translated.inputValue(), 'Kubek');
    assert.equal(model.calls.length, calls + 1);
    await page.locator('.source[data-field="name"]').filter({ hasText: 'Mug' }).waitFor();
    await translated.fill('Kubek porcelanowy');
    await page.screenshot({ path: path.join(artifactDir, 'editor-translation.png'), fullPage: true });
    await page.getByRole('button', { name: seedText('editor', 'save_translation', 1).replace('{lang}', 'Polish') }).click();
    await page.locator('#translation-status [role="status"]').waitFor();

    // The editor's earlier address still opens the row.
    await page.goto(`${server.origin}/en?shop=1&product=7&lang=2`);
    await page.waitForURL(`${server.origin}/en/product?shop=1&product=7&lang=2`);
    await page.locator('#src-name').waitFor();
    assert.equal(await page.locator('#src-name').inputValue(), 'Kubek porcelanowy');
    assert.equal(await page.locator('#src-meta_title').inputValue(), 'Kubek ceramiczny');

    await page.getByRole('button', { name: seedText('account', 'sign_out', 1) }).click();
    await page.waitForURL(`${server.origin}/en/sign-in`);
    await page.getByLabel(seedText('account', 'email', 1)).fill(email);
    await page.getByLabel(seedText('account', 'password', 1)).fill('Wrong-Password1');
    await page.getByRole('button', { name: seedText('account', 'sign_in', 1), exact: true }).click();
    await page.getByRole('alert').filter({ hasText: seedText('error', 'err_invalid_credentials', 1) }).waitFor();
    await page.screenshot({ path: path.join(artifactDir, 'sign-in-wrong-password.png'), fullPage: true });

    // A reset with a token the server does not know shows the server's translated refusal.
    await page.goto(`${server.origin}/en/reset-password?token=abc`);
    await page.getByLabel(seedText('account', 'new_password', 1)).fill('LongEnough123');
    await page.getByLabel(seedText('account', 'confirm_password', 1)).fill('LongEnough123');
    await page.getByRole('button', { name: seedText('account', 'set_password', 1) }).click();
    await page.getByRole('alert').filter({ hasText: seedText('error', 'err_invalid_reset_token', 1) }).waitFor();
  } finally {
    await context.close();
  }
});

test('the editor against the real product-description routes: fields, preview, save, errors, translate, unsaved changes', async () => {
  const editor = await startEditorServer({ OPENAI_BASE_URL: model.url });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'en-US', extraHTTPHeaders: { Authorization: `Bearer ${editor.token}` } });
  const page = await context.newPage();
  page.setDefaultTimeout(PAGE_TIMEOUT_MS);
  const label = (key, lang = 1) => seedText('editor', key, lang);
  try {
    editor.sql(`INSERT INTO ps_product_lang (id_product, id_shop, id_lang, description, description_short, link_rewrite,
        meta_description, meta_keywords, meta_title, name, available_now, available_later, delivery_in_stock,
        delivery_out_stock, \`usage\`)
      VALUES (7, 1, 1, '<p>A <b>mug</b></p>', '<p>Short</p>', 'mug', 'A mug with a handle', 'mug, cup', 'Ceramic mug',
        'Mug', 'In stock', 'Soon', 'Two days', 'Two weeks', '<ul><li>Wash</li></ul>')`);

    await page.goto(`${editor.origin}/en`);
    await heading(page).filter({ hasText: seedText('list', 'title', 1) }).waitFor();
    await page.goto(`${editor.origin}/en/product?shop=1&product=7&lang=1`);
    await heading(page).filter({ hasText: 'Mug' }).waitFor();

    // The fifteen fields: seven shown only, eight editable.
    const values = {
      product_id: '7', shop_id: '1', lang_id: '1', link_rewrite: 'mug', meta_keywords: 'mug, cup',
      delivery_in_stock: 'Two days', delivery_out_stock: 'Two weeks',
      name: 'Mug', meta_title: 'Ceramic mug', meta_description: 'A mug with a handle', available_now: 'In stock',
      available_later: 'Soon', description_short: '<p>Short</p>', description: '<p>A <b>mug</b></p>', usage: '<ul><li>Wash</li></ul>',
    };
    await page.locator('#src-name').waitFor();
    for (const [field, value] of Object.entries(values)) {
      const input = page.locator(`#src-${field}`);
      assert.equal(await input.inputValue(), value, field);
      const readOnly = ['product_id', 'shop_id', 'lang_id', 'link_rewrite', 'meta_keywords', 'delivery_in_stock', 'delivery_out_stock'].includes(field);
      assert.equal(await input.getAttribute('readonly') !== null, readOnly, `${field} read-only`);
      assert.equal(await page.getByLabel(label(`field_${field}`), { exact: true }).first().count(), 1, `label of ${field}`);
    }

    // The preview of a markup field renders it in a sandbox without scripts, and follows the typing.
    const preview = page.locator(`iframe[title="${label('preview_of').replace('{field}', label('field_description'))}"]`);
    assert.equal(await preview.getAttribute('sandbox'), '');
    await preview.contentFrame().locator('b').filter({ hasText: 'mug' }).waitFor();
    await page.locator('#src-description').fill('<p>A <i>big</i> mug<script>parent.document.title = "x"</script></p>');
    await preview.contentFrame().locator('i').filter({ hasText: 'big' }).waitFor();
    assert.notEqual(await page.title(), 'x');

    // A fragment that is not well-formed: the server's translated refusal, nothing saved.
    await page.locator('#src-description').fill('<p>A <i>big mug</p>');
    await page.locator('#src-name').fill('Big mug');
    await page.getByText(label('unsaved_count').replace('{count}', '2')).waitFor();
    await page.getByRole('button', { name: label('save'), exact: true }).click();
    await page.getByRole('alert').filter({ hasText: seedText('error', 'err_invalid_html', 1) }).waitFor();

    await page.locator('#src-description').fill('<p>A <i>big</i> mug</p>');
    await page.getByRole('button', { name: label('save'), exact: true }).click();
    await page.getByRole('status').filter({ hasText: seedText('product_description', 'successfully_updated_fields', 1) }).waitFor();
    assert.equal(await page.getByRole('button', { name: label('save'), exact: true }).isDisabled(), true);

    // Unsaved changes: leaving asks, and a refusal keeps the screen and the edit.
    await page.locator('#src-meta_title').fill('Ceramic mug, 300 ml');
    const questions = [];
    page.once('dialog', (d) => { questions.push(d.message()); void d.dismiss(); });
    await page.locator('a.brand').click();
    assert.deepEqual(questions, [label('unsaved_leave')]);
    assert.equal(page.url(), `${editor.origin}/en/product?shop=1&product=7&lang=1`);
    assert.equal(await page.locator('#src-meta_title').inputValue(), 'Ceramic mug, 300 ml');
    await page.locator('#src-meta_title').fill('Ceramic mug');

    // Translation: a busy sign while the model works, then source and translation side by side.
    await page.getByLabel(label('translate_to')).selectOption('2');
    model.failing = true;
    await page.getByRole('button', { name: label('translate'), exact: true }).click();
    await page.getByRole('alert').filter({ hasText: seedText('error', 'err_openai_response_fail', 1) }).waitFor();
    model.failing = false;

    const release = model.hold();
    const calls = model.calls.length;
    await page.getByRole('button', { name: label('translate'), exact: true }).click();
    await page.locator('.spinner').filter({ hasText: label('translating') }).waitFor();
    assert.equal(await page.getByRole('button', { name: label('translate'), exact: true }).isDisabled(), true);
    release();
    await page.locator('#tr-name').waitFor();
    assert.equal(model.calls.length, calls + 1);
    assert.ok(model.calls.at(-1).body.includes('Big mug'), 'the model got the saved name');
    assert.equal(await page.locator('#tr-name').inputValue(), 'Duży kubek');
    assert.equal(await page.locator('#tr-description').inputValue(), '<p>A <i>duży</i> kubek</p>');
    assert.equal(await page.locator('.source[data-field="name"]').innerText(), 'Big mug');
    await page.locator('#tr-meta_title').fill('Kubek ceramiczny 300 ml');
    await page.screenshot({ path: path.join(artifactDir, 'editor-translation.png'), fullPage: true });
    await page.getByRole('button', { name: label('save_translation').replace('{lang}', 'Polish') }).click();
    await page.locator('#translation-status [role="status"]').waitFor();

    // The saved translation, opened by its address; back and forward between the two records.
    await page.goto(`${editor.origin}/en/product?shop=1&product=7&lang=2`);
    await page.locator('#src-name').waitFor();
    assert.equal(await page.locator('#src-name').inputValue(), 'Duży kubek');
    assert.equal(await page.locator('#src-meta_title').inputValue(), 'Kubek ceramiczny 300 ml');
    assert.equal(await page.locator('#src-available_now').inputValue(), 'Dostępny');
    await page.goBack();
    await page.waitForURL(`${editor.origin}/en/product?shop=1&product=7&lang=1`);
    await page.waitForFunction(() => document.querySelector('#src-name')?.value === 'Big mug');

    // In Polish, the screen's texts and the server's messages alike; readable at 375 px.
    await page.setViewportSize(NARROW_VIEWPORT);
    await page.getByRole('navigation').getByLabel(seedText('app', 'language', 1)).selectOption('pl');
    await page.waitForURL(`${editor.origin}/pl/product?shop=1&product=7&lang=1`);
    await page.getByRole('heading', { name: label('texts_in', 2).replace('{lang}', 'Angielski') }).waitFor();
    await page.locator('#src-usage').fill('<ul><li>Wash by hand</li></ul>');
    await page.getByRole('button', { name: label('save', 2), exact: true }).click();
    await page.getByRole('status').filter({ hasText: seedText('product_description', 'successfully_updated_fields', 2) }).waitFor();
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= NARROW_VIEWPORT.width, `the editor is ${width} px wide`);
    await page.screenshot({ path: path.join(artifactDir, 'editor-375-pl.png'), fullPage: true });

    // A refused session: one refresh; with fresh tokens the call is repeated and the editor opens,
    // without them the sign-in shows (here without the Google button, which this server leaves out).
    for (const refreshCookie of [[{ name: 'test_refresh', value: '8', url: editor.origin }], []]) {
      const other = await browser.newContext({ locale: 'en-US' });
      await other.addCookies(refreshCookie);
      const visitor = await other.newPage();
      try {
        const refreshes = [];
        visitor.on('request', (r) => { if (r.url().endsWith('/api/v1/public/auth/refresh')) refreshes.push(r.method()); });
        await visitor.goto(`${editor.origin}/en?shop=1&product=7&lang=1`);
        if (refreshCookie.length) {
          await visitor.waitForFunction(() => document.querySelector('#src-name')?.value === 'Big mug');
          await visitor.locator('.who .name').filter({ hasText: 'Ewa' }).waitFor();
        } else {
          await visitor.waitForURL(`${editor.origin}/en/sign-in`);
          await heading(visitor).filter({ hasText: seedText('account', 'sign_in_title', 1) }).waitFor();
          assert.equal(await visitor.getByRole('link', { name: seedText('account', 'sign_in_google', 1) }).count(), 0);
        }
        assert.deepEqual(refreshes, ['POST'], refreshCookie.length ? 'with a refresh token' : 'without one');
      } finally {
        await other.close();
      }
    }
  } finally {
    await context.close();
    const status = await editor.stop();
    assert.equal(status, 0, `the editor's server did not exit cleanly:\n${editor.log()}`);
  }
});
