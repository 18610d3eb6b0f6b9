// Shared pieces of the Node.js tests: the checkout, the npm packages of tools/web, and the built
// server started as a process in a working directory of its own.
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, cpSync, existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const sourceDir = process.env.TM_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// How long the server may take to answer its health route after start.
const SERVER_START_ATTEMPTS = 500;
const SERVER_START_POLL_MS = 20;
const SERVER_STOP_TIMEOUT_MS = 20_000;

// Every server process still running. A test file may end without its after hooks (a failed
// hook, process.exit() inside a package, a signal): its servers are ended with it all the same.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => {
    for (const child of running) child.kill('SIGKILL');
    process.kill(process.pid, signal);
  });
}
// A test runner killed outright leaves this process behind: it ends on its own, and its servers
// with it.
const parentPid = process.ppid;
setInterval(() => {
  if (process.ppid !== parentPid) process.exit(1);
}, 500).unref();
// setpriv (util-linux) gives the server the death of this process as SIGKILL, so that not even a
// killed test leaves it behind.
const setpriv = ['/usr/bin/setpriv', '/bin/setpriv'].find((p) => existsSync(p));

// Starts a server process that ends at the latest with this one.
function spawnServer(binary, options) {
  const child = setpriv
    ? spawn(setpriv, ['--pdeathsig', 'KILL', '--', binary], options)
    : spawn(binary, [], options);
  running.add(child);
  child.on('exit', () => running.delete(child));
  return child;
}

const toolsRequire = createRequire(path.join(sourceDir, 'tools/web/package.json'));

// A package installed by scripts/install-web.sh.
export function requireTool(name) {
  try {
    return toolsRequire(name);
  } catch (err) {
    throw new Error(`${name} is not installed in tools/web: run scripts/install-web.sh (${err.message})`);
  }
}

// A text of the demo data (the Frontend scope, the error texts) by component, key and language id.
export function seedText(component, key, langId) {
  const seed = readFileSync(path.join(sourceDir, 'db/seed.sql'), 'utf8');
  const componentId = new RegExp(`\\((\\d+), '${component}'\\)`).exec(seed)?.[1];
  if (!componentId) throw new Error(`component ${component} is not in db/seed.sql`);
  const row = new RegExp(`\\(${langId}, (\\d+), ${componentId}, '${key}', '((?:[^']|'')*)'\\)`).exec(seed);
  if (!row) throw new Error(`text ${component}.${key} of language ${langId} is not in db/seed.sql`);
  return row[2].replaceAll("''", "'");
}

export function readDocument() {
  return JSON.parse(readFileSync(path.join(sourceDir, 'app/api/openapi.json'), 'utf8'));
}

// Every operation of the document as { method, path, op }.
export function operations(doc) {
  const out = [];
  for (const [p, item] of Object.entries(doc.paths)) {
    for (const method of ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace']) {
      if (item[method]) out.push({ method, path: p, op: item[method] });
    }
  }
  return out;
}

// The first program of that name on PATH.
export function findOnPath(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    if (dir && existsSync(candidate)) return candidate;
  }
  return null;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The mariadb client on the private MariaDB server of the tests: run(arguments, standard input).
function mariadb() {
  const { TM_TEST_DB_HOST = '127.0.0.1', TM_TEST_DB_PORT, TM_TEST_DB_USER = '', TM_TEST_DB_PASSWORD = '' } = process.env;
  if (!TM_TEST_DB_PORT) {
    throw new Error('TM_TEST_DB_PORT is not set: run the tests through scripts/test.sh');
  }
  const client = findOnPath('mariadb') ?? findOnPath('mysql');
  if (!client) throw new Error('the mariadb client is not installed (scripts/install-deps.sh)');
  // The password goes through the environment, not the command line.
  const env = { ...process.env, MYSQL_PWD: TM_TEST_DB_PASSWORD };
  const args = ['--no-defaults', '--protocol=TCP', `--host=${TM_TEST_DB_HOST}`, `--port=${TM_TEST_DB_PORT}`,
    `--user=${TM_TEST_DB_USER}`, '--default-character-set=utf8mb4'];
  const run = (extra, input) => execFileSync(client, [...args, ...extra], { env, input, stdio: ['pipe', 'pipe', 'pipe'] });
  return { run, env: { DB_HOST: TM_TEST_DB_HOST, DB_PORT: TM_TEST_DB_PORT, DB_USER: TM_TEST_DB_USER, DB_PASSWORD: TM_TEST_DB_PASSWORD } };
}

// Statements run in the named database of the private MariaDB server.
export function sqlIn(name, statements) {
  mariadb().run([name], statements);
}

// A fresh database on the private MariaDB server of the tests, with the schema and the demo data.
function createDatabase() {
  const { run, env } = mariadb();
  const name = `tm_t_web_${process.pid}_${Date.now()}`;
  run(['-e', `CREATE DATABASE \`${name}\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci`]);
  for (const file of ['db/schema.sql', 'db/seed.sql']) run([name], readFileSync(path.join(sourceDir, file)));
  return {
    env: { ...env, DB_NAME: name },
    drop: () => run(['-e', `DROP DATABASE IF EXISTS \`${name}\``]),
    sql: (statements) => run([name], statements),
  };
}

// A new working directory for a server, with copies of the installed Swagger UI files, of the
// built front end and of the shipped images (the site icon).
function workDir() {
  const cwd = mkdtempSync(path.join(os.tmpdir(), 'tm-web-'));
  for (const folder of ['assets/public/swagger-ui', 'assets/public/dist', 'assets/public/img']) {
    const from = path.join(sourceDir, folder);
    if (!existsSync(from)) throw new Error(`${folder} is missing: run scripts/install-web.sh`);
    cpSync(from, path.join(cwd, folder), { recursive: true });
  }
  return cwd;
}

// The server of the editor's test (tests/web/EditorServer.cpp) over a fresh demo database; its
// restricted routes go through the real guard with the access token it prints. settings: its environment.
export async function startEditorServer(settings) {
  const binary = process.env.TM_EDITOR_SERVER_BINARY;
  if (!binary || !existsSync(binary)) throw new Error(`TM_EDITOR_SERVER_BINARY names no built program: ${binary}`);
  const cwd = workDir();
  const child = spawnServer(binary, { cwd, env: { ...process.env, TZ: 'UTC', ...settings }, stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const listening = await new Promise((resolve) => {
    let out = '';
    const read = (d) => {
      out += d;
      const m = /^listening (\d+) (\S+) (\S+)$/m.exec(out);
      if (!m) return;
      child.stdout.off('data', read);
      child.stdout.resume();
      resolve({ port: Number(m[1]), database: m[2], token: m[3] });
    };
    child.stdout.on('data', read);
    exited.then(() => resolve(null));
  });
  const stop = async () => {
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), SERVER_STOP_TIMEOUT_MS);
    const status = await exited;
    clearTimeout(timer);
    rmSync(cwd, { recursive: true, force: true });
    return status;
  };
  if (!listening) {
    await stop();
    throw new Error(`the editor's server did not start:\n${log}`);
  }
  return { origin: `http://127.0.0.1:${listening.port}`, token: listening.token, sql: (s) => sqlIn(listening.database, s), stop, log: () => log };
}

// Starts the built server in a new working directory (links out of the public folder would not be
// delivered).
// settings(origin) gives further environment settings that may name the server's own address.
// Resolves once /health answers.
export async function startServer({ settings = () => ({}) } = {}) {
  const binary = process.env.TM_SERVER_BINARY;
  if (!binary || !existsSync(binary)) throw new Error(`TM_SERVER_BINARY names no built server: ${binary}`);
  const cwd = workDir();
  const db = createDatabase();
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  // No metrics listener: suites running at once would each try its default address.
  const env = { PATH: process.env.PATH, TZ: 'UTC', ...db.env, SERVER_HOST: '127.0.0.1', SERVER_PORT: String(port), METRICS_ADDR: '', ...settings(origin) };
  const child = spawnServer(binary, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));

  const stop = async () => {
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), SERVER_STOP_TIMEOUT_MS);
    const status = await exited;
    clearTimeout(timer);
    db.drop();
    rmSync(cwd, { recursive: true, force: true });
    return status;
  };
  for (let i = 0; i < SERVER_START_ATTEMPTS; i++) {
    if (child.exitCode !== null) break;
    try {
      if ((await fetch(`${origin}/health`)).status === 200) return { origin, port, cwd, stop, sql: db.sql, log: () => log };
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, SERVER_START_POLL_MS));
  }
  await stop();
  throw new Error(`the server did not start:\n${log}`);
}

// Headless Chromium from PATH (or TM_CHROMIUM), without the background connections that a closed
// network refuses.
// The editor the catalogue's browser tests sign in as (bcrypt cost 4: the tests sign in often).
export const EDITOR = { email: 'ewa.nowak@trellan.test', password: 'Kubek-Porcelana1' };
const EDITOR_HASH = '$2b$04$abcdefghijklmnopqrstuuHi0bckx7nAY1IvXRENVb5JtHOZrMy12';

// The built server asking the model stand-in, with the editor as a verified customer and the
// rows [product, language, name, description_short] of shop 1, made through the server's own
// creation route, as a user would, so that the product list knows them at once.
export async function startCatalogueServer(name, model, rows) {
  const server = await startServer({
    settings: () => ({
      OPENAI_API_KEY: `sk-test-${name}`,
      OPENAI_BASE_URL: model.url,
      AUTH_JWT_SECRET: `${name}-test-secret-0123456789abcdef`,
      AUTH_JWT_EXPIRATION: '900',
      AUTH_REFRESH_EXPIRATION: '604800',
    }),
  });
  try {
    await addCatalogue(server, rows);
  } catch (err) {
    await server.stop();
    throw err;
  }
  return server;
}

async function addCatalogue(server, rows) {
  const q = (s) => `'${String(s).replaceAll("'", "''")}'`;
  server.sql(`INSERT INTO kelmo_customers (id, email, password, first_name, last_name, is_active, email_verified, lang, created_at, updated_at)
    VALUES (21, ${q(EDITOR.email)}, ${q(EDITOR_HASH)}, 'Ewa', 'Nowak', 1, 1, 'en', NOW(3), NOW(3))`);
  const login = await fetch(`${server.origin}/api/v1/public/auth/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(EDITOR),
  });
  if (login.status !== 200) throw new Error(`the editor's sign-in answered ${login.status}: ${await login.text()}`);
  const { access_token: token } = await login.json();
  for (const [id, lang, productName, short] of rows) {
    const r = await fetch(`${server.origin}/api/v1/restricted/product-description/create-product-language?productID=${id}&productShopID=1&productLangID=${lang}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ name: productName, description_short: short, link_rewrite: `p-${id}-${lang}` }),
    });
    if (r.status !== 201) throw new Error(`product ${id} in language ${lang}: ${r.status} ${await r.text()}`);
  }
}

export async function launchChromium(extraArgs = []) {
  const { chromium } = requireTool('playwright-core');
  const executablePath = process.env.TM_CHROMIUM ?? findOnPath('chromium');
  if (!executablePath) throw new Error('chromium is not on PATH (scripts/install-deps.sh installs it; TM_CHROMIUM names another)');
  return chromium.launch({
    executablePath,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

// Every string in a parsed JSON value.
const stringsOf = (v) => (typeof v === 'string' ? [v] : v && typeof v === 'object' ? Object.values(v).flatMap(stringsOf) : []);

// The local stand-in for the language model: answers each field of the prompt, markup kept, with
// the words of the table replaced (in the table's order). hold() keeps the next answers back until
// the function it gives is called; failing = true answers with a server error; answered counts the
// answers sent.
export function startModel(words) {
  const calls = [];
  let gate = null;
  const model = { calls, failing: false, answered: 0 };
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      calls.push({ method: req.method, url: req.url, body });
      if (gate) await gate;
      if (model.failing) {
        res.writeHead(500, { 'Content-Type': 'application/json' });
        res.end('{"error":{"message":"the model is down"}}');
        model.answered++;
        return;
      }
      const prompt = stringsOf(JSON.parse(body)).join('\n');
      const text = [...prompt.matchAll(/<(translation_of_[a-z_]+)>([\s\S]*?)<\/\1>/g)]
        .map(([, tag, source]) => `<${tag}>${words.reduce((t, [en, pl]) => t.replaceAll(en, pl), source)}</${tag}>`)
        .join('\n\n');
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        id: 'resp_1', status: 'completed',
        output: [{ type: 'message', role: 'assistant', content: [{ type: 'output_text', text }] }],
      }));
      model.answered++;
    });
  });
  model.hold = () => {
    let release;
    gate = new Promise((r) => { release = r; });
    return () => { gate = null; release(); };
  };
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(Object.assign(model, {
    url: `http://127.0.0.1:${srv.address().port}/v1`,
    stop: () => new Promise((r) => { srv.closeAllConnections(); srv.close(r); }),
  }))));
}
