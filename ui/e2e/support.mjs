// What the browser tests share: the real web shell on a temporary home, Debian's chromium
// driven by playwright-core, the axe-core audit and a few helpers.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const uiDir = resolve(here, '..');
export const repoDir = resolve(uiDir, '..');
const require = createRequire(import.meta.url);

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One browser for every test of the calling file: launched before the first, closed after the
// last. Pages come from its newPage, which takes newPage's options.
export function browserForFile() {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  return { newPage: (options) => newPage(browser, options) };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KESTO_CHROMIUM ?? '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
  });
}

// Starts build/bin/kesto-backup-web on a fresh home; resolves once it has printed its address.
export async function startWebShell() {
  const home = mkdtempSync(join(tmpdir(), 'kesto-e2e-'));
  const binary = process.env.KESTO_WEB_BIN ?? join(repoDir, 'build/bin/kesto-backup-web');
  const child = spawn(binary, ['--ui-dir', join(uiDir, 'dist')], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const address = await new Promise((resolvePromise, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no address printed\n${stderr}`)), 20_000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=\S+/);
      if (match) {
        clearTimeout(timer);
        resolvePromise(match[0]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`web shell ended with ${code}\n${stderr}`));
    });
  });
  const url = new URL(address);
  // Once an account exists the back end wants a session: the fixtures sign in as the first
  // account they create (its administrator) and send its token with every later command.
  let session = null;
  async function command(name, args = {}) {
    const response = await fetch(`${url.origin}/ipc/${name}`, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        'X-Kesto-Token': url.searchParams.get('token'),
      },
      body: JSON.stringify(session ? { ...args, sessionToken: session } : args),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${name}: ${response.status} ${text}`);
    const answer = text ? JSON.parse(text) : null;
    if (name === 'create_user' && session === null) {
      const { username, secret } = args.payload;
      session = (await command('login', { payload: { username, secret } })).session_token;
    }
    return answer;
  }
  return {
    home,
    address,
    origin: url.origin,
    token: url.searchParams.get('token'),
    command,
    async stop() {
      child.removeAllListeners('exit');
      child.kill('SIGKILL');
      await new Promise((r) => setTimeout(r, 50));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A source folder with a few files and an empty destination beside it.
export function makeFolders(shell, files = 40, size = 64 * 1024) {
  const source = join(shell.home, 'Documents');
  const destination = join(shell.home, 'Sauvegardes');
  mkdirSync(source, { recursive: true });
  mkdirSync(destination, { recursive: true });
  const block = Buffer.alloc(size, 'k');
  for (let i = 0; i < files; i += 1) writeFileSync(join(source, `fichier-${i}.txt`), block);
  return { source, destination };
}

export function legacyDigest(salt, code) {
  return createHash('sha256').update(`${salt}:${code.trim()}:pilor-gandem-wosk`).digest('hex');
}

export async function axeViolations(page) {
  await page.addScriptTag({ path: require.resolve('axe-core/axe.min.js') });
  const results = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const outcome = await axe.run(document, { resultTypes: ['violations'] });
    return outcome.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5),
    }));
  });
  return results.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// The axe audit of the page as it stands, in both themes and for a user who asks for reduced
// motion: no serious or critical violation.
export async function expectNoSeriousViolations(page, state) {
  const passes = [
    { colorScheme: 'light', reducedMotion: 'no-preference' },
    { colorScheme: 'dark', reducedMotion: 'no-preference' },
    { colorScheme: 'dark', reducedMotion: 'reduce' },
  ];
  // Colours change with a short transition: on a loaded machine a page of thousands of rows can
  // still be halfway through it long after the switch, so the audit reads the settled colours.
  const still = await page.addStyleTag({
    content: '*, *::before, *::after { transition: none !important; animation: none !important; }',
  });
  for (const media of passes) {
    await page.emulateMedia(media);
    await page.evaluate(
      () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))),
    );
    const violations = await axeViolations(page);
    assert.deepEqual(
      violations,
      [],
      `${state} (${media.colorScheme}, ${media.reducedMotion}): ${JSON.stringify(violations, null, 1)}`,
    );
  }
  await still.evaluate((style) => style.remove());
  await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'no-preference' });
}

export async function newPage(browser, { width = 1280, height = 840, colorScheme = 'light' } = {}) {
  const context = await browser.newContext({
    viewport: { width, height },
    colorScheme,
    locale: 'fr-FR',
  });
  const page = await context.newPage();
  return { context, page };
}

export const SHOTS = join(here, 'screenshots');

export async function openScreen(page, label) {
  await page
    .getByRole('navigation', { name: 'Navigation' })
    .getByRole('link', { name: label })
    .click();
}

// Every file beneath the folder, as sorted relative paths.
export function filesUnder(root) {
  const found = [];
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else found.push(relative(root, path));
    }
  };
  walk(root);
  return found.sort();
}
