// Shared pieces of the page tests: our page server, headless Chromium pointed at it as its
// proxy, the picker page with the bridge script injected, and a scripted stand-in for the
// bridge's http endpoint.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import http from 'node:http';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';

import { chromium } from 'playwright-core';

export const HERE = dirname(fileURLToPath(import.meta.url));
export const REPO = resolve(HERE, '..', '..');
export const PAGE_FILES = join(REPO, 'build-cache', 'client');
export const ARTIFACTS = join(HERE, 'artifacts');

export const PAGE_ORIGIN = 'http://app.tolvane.internal';
export const PAGE_URL = `${PAGE_ORIGIN}/index.html`;
export const BRIDGE_ORIGIN = 'http://ipc.tolvane.internal';
export const STORAGE_KEY = 'tolvane.connection.v1';
// A stored record as the page writes it after connecting to a self-hosted office.
export const ORGANIZATION_RECORD = '{"kind":"organization","organization":"https://office.example"}';
export const DISCONNECTED_SCRIPT = "window.dispatchEvent(new Event('tolvane-disconnected'))";

// The page's texts. U+0654 (hamza above), U+2026 (ellipsis) and U+060C (Arabic comma) are
// written as escapes so that their code points cannot be mistaken.
export const TEXT = {
  title: 'ورود به تولوان',
  product: 'تولوان',
  heading: 'اتصال به دفتر',
  legend: 'میزبانی دفتر',
  hosted: 'ابری',
  organization: 'خودمیزبان',
  caption: 'نشانی دفتر خودمیزبان',
  placeholder: 'https://',
  remember: 'نشانی را به خاطر بسپار',
};
export const LABEL_SIGN_IN_WITH_MOBILE = 'ورود با شماره\u0654 موبایل';
export const LABEL_CONNECT_TO_OFFICE = 'اتصال به دفتر';
export const MSG_OFFICE_ADDRESS = 'نشانی HTTPS دفتر را بدون مسیر\u060C نام کاربری یا رمز وارد کنید.';
export const MSG_OPENING_OFFICE = 'در حال باز کردن دفتر\u2026';
export const MSG_CLOSE_TO_CHANGE_SERVER = 'برای تغییر سرور\u060C پنجره\u0654 دفتر را ببندید.';
export const MSG_SIGNIN_NOT_OPENED = 'پنجره\u0654 ورود باز نشد. دوباره تلاش کنید.';
// The command's own messages.
export const MSG_CHOOSE_KIND = 'نوع میزبانی را انتخاب کنید.';
export const MSG_CLOSE_OFFICE_FIRST = 'برای تغییر سرور\u060C ابتدا پنجره\u0654 دفتر را ببندید.';
export const MSG_CONNECT_FAILED =
  'اتصال به دفتر برقرار نشد. نشانی سرور\u060C دسترسی شبکه و گواهی HTTPS را بررسی کنید.';

// How long a wait may last before the test fails; only reached when something is broken.
const WAIT_MS = 10_000;

// ---------------------------------------------------------------------------------------------
// The page server

const TOOL = 'tolvane-page-server';

function isExecutable(path) {
  try {
    accessSync(path, constants.X_OK);
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

function searchTool(dir, depth) {
  const direct = join(dir, 'tests', 'page', 'server', TOOL);
  if (isExecutable(direct)) return direct;
  const queue = [[dir, 0]];
  while (queue.length) {
    const [here, level] = queue.shift();
    let entries;
    try {
      entries = readdirSync(here, { withFileTypes: true });
    } catch {
      continue;
    }
    for (const entry of entries) {
      const path = join(here, entry.name);
      if (entry.isFile() && entry.name === TOOL && isExecutable(path)) return path;
      if (entry.isDirectory() && level < depth && !entry.name.startsWith('.') &&
          !entry.name.startsWith('CMakeFiles')) {
        queue.push([path, level + 1]);
      }
    }
  }
  return null;
}

// TOLVANE_PAGE_SERVER names the tool; else it is looked for in TOLVANE_BUILD_DIR (and only
// there, so that a stale build elsewhere is never tested by mistake); else the most recently
// built one among the repository's build folders.
export function findPageServer() {
  const named = process.env.TOLVANE_PAGE_SERVER;
  if (named) {
    if (!isExecutable(named)) throw new Error(`TOLVANE_PAGE_SERVER=${named} is not an executable file`);
    return named;
  }
  const buildDir = process.env.TOLVANE_BUILD_DIR;
  if (buildDir) {
    const found = searchTool(resolve(buildDir), 6);
    if (!found) throw new Error(`${TOOL} not found under TOLVANE_BUILD_DIR=${buildDir}; build it first`);
    return found;
  }
  const found = readdirSync(REPO)
    .filter((name) => name.startsWith('build') && name !== 'build-cache')
    .map((name) => searchTool(join(REPO, name), 6))
    .filter(Boolean)
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  if (!found.length) throw new Error(`${TOOL} not found in any build folder of ${REPO}; build it or set TOLVANE_BUILD_DIR`);
  return found[0];
}

// Starts the tool and resolves once it listens:
// {port, key, webview, proxy: {username, password}, lines, waitForLine, close, stop}.
export async function startPageServer() {
  const tool = findPageServer();
  const child = spawn(tool, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const lines = [];
  const waiters = new Set();
  let exited = null;
  const firstLine = new Promise((resolveFirst, rejectFirst) => {
    const timer = setTimeout(() => rejectFirst(new Error(`${tool} printed nothing within ${WAIT_MS} ms\n${stderr}`)), WAIT_MS);
    child.once('exit', (code, signal) => {
      exited = { code, signal };
      clearTimeout(timer);
      rejectFirst(new Error(`${tool} ended (${code ?? signal}) before listening\n${stderr}`));
    });
    createInterface({ input: child.stdout }).on('line', (text) => {
      const line = JSON.parse(text);
      if ('port' in line) {
        clearTimeout(timer);
        resolveFirst(line);
        return;
      }
      lines.push(line);
      for (const waiter of waiters) waiter();
    });
  });
  const first = await firstLine;
  return {
    port: first.port,
    key: first.key,
    webview: first.webview,
    // What the loopback server asks of a client, as a proxy; the program gives them only to its
    // own web views, the test tool prints them for the browser.
    proxy: first.proxy,
    // Lines after the first: {"window":..., "url":...} and {"eval":..., "webview":...}.
    lines,
    // The first line from index `from` on that satisfies predicate.
    waitForLine(predicate, from = 0) {
      return new Promise((resolveLine, rejectLine) => {
        const check = () => {
          const line = lines.slice(from).find(predicate);
          if (!line) return false;
          waiters.delete(check);
          clearTimeout(timer);
          resolveLine(line);
          return true;
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          rejectLine(new Error(`no such line from ${TOOL}; it printed ${JSON.stringify(lines)}`));
        }, WAIT_MS);
        waiters.add(check);
        check();
      });
    },
    // The user closes that window.
    close(label) {
      child.stdin.write(`close ${label}\n`);
    },
    async stop() {
      if (exited) return;
      const done = new Promise((resolveExit) => child.once('exit', resolveExit));
      child.kill('SIGTERM');
      await done;
    },
  };
}

// ---------------------------------------------------------------------------------------------
// The browser

export async function launchBrowser(server) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // The loopback server is the browser's proxy, and it asks for its credentials. Without
    // "<-loopback>" Chromium would not send even the loopback through the proxy.
    proxy: { server: `http://127.0.0.1:${server.port}`, bypass: '<-loopback>', ...server.proxy },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
}

// The Proxy-Authorization header value for the tool's credentials.
export function proxyAuthorization(server) {
  const { username, password } = server.proxy;
  return `Basic ${Buffer.from(`${username}:${password}`).toString('base64')}`;
}

const BRIDGE_SCRIPT = readFileSync(join(REPO, 'shell', 'bridge', 'bridge.js'), 'utf8');

// Counts the page's calls at the moment they leave for the bridge, so that a call that was
// never made can be told apart from one that has not arrived yet.
const FETCH_COUNTER = `(() => {
  const fetchNow = window.fetch;
  window.__bridgeFetches = 0;
  window.fetch = function (input, init) {
    if (String(input).startsWith(${JSON.stringify(BRIDGE_ORIGIN + '/')})) window.__bridgeFetches += 1;
    return fetchNow.call(this, input, init);
  };
})();`;

// A stand-in for the bridge's http endpoint. Each call is recorded as {command, args}; it is
// answered by the next scripted reply, or by default as the command would answer a success.
export class FakeBridge {
  constructor() {
    this.calls = [];
    this.replies = [];
    this.waiters = new Set();
  }

  // The next call gets this reply: ok true resolves the page's promise with payload, false
  // rejects it with payload.
  reply(ok, payload) {
    this.replies.push(async () => ({ ok, payload }));
  }

  // The next call waits until release(ok, payload).
  hold() {
    let release;
    const released = new Promise((resolveRelease) => {
      release = (ok, payload) => resolveRelease({ ok, payload });
    });
    this.replies.push(() => released);
    return { release };
  }

  // Resolves with the n-th call (from 1) once it has arrived.
  waitForCall(n) {
    return new Promise((resolveCall, rejectCall) => {
      const check = () => {
        if (this.calls.length < n) return;
        this.waiters.delete(check);
        clearTimeout(timer);
        resolveCall(this.calls[n - 1]);
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        rejectCall(new Error(`call ${n} never reached the bridge; calls: ${JSON.stringify(this.calls)}`));
      }, WAIT_MS);
      this.waiters.add(check);
      check();
    });
  }

  async handle(route) {
    const request = route.request();
    const command = decodeURIComponent(new URL(request.url()).pathname.slice(1));
    const args = JSON.parse(request.postData() ?? '{}');
    this.calls.push({ command, args });
    for (const waiter of [...this.waiters]) waiter();
    const next = this.replies.shift() ?? (async () => ({
      ok: true,
      payload: args.kind === 'hosted' ? 'https://cloud.example' : args.origin,
    }));
    const { ok, payload } = await next();
    await route.fulfill({
      status: 200,
      headers: {
        'Access-Control-Allow-Origin': PAGE_ORIGIN,
        'Access-Control-Expose-Headers': 'Tolvane-Response',
        'Tolvane-Response': ok ? 'ok' : 'error',
        'Content-Type': 'application/json',
      },
      body: JSON.stringify(payload),
    });
  }
}

// Opens the picker page in a fresh browser context.
//   storage: the text already stored under the page's local-storage key (undefined: nothing)
//   realBridge: let the calls go to the page server's bridge instead of a FakeBridge
//   viewport, reducedMotion, forcedColors: how the page is shown
// Resolves with {context, page, bridge, response} (bridge is null with realBridge).
export async function openPicker(browser, server, options = {}) {
  const {
    storage,
    realBridge = false,
    viewport = { width: 1060, height: 700 },
    reducedMotion = 'no-preference',
    forcedColors = 'none',
  } = options;
  const contextOptions = { viewport, reducedMotion, forcedColors };
  if (storage !== undefined) {
    contextOptions.storageState = {
      cookies: [],
      origins: [{ origin: PAGE_ORIGIN, localStorage: [{ name: STORAGE_KEY, value: storage }] }],
    };
  }
  const context = await browser.newContext(contextOptions);
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  const settings = { key: server.key, webview: 'main', bridge: BRIDGE_ORIGIN };
  await page.addInitScript({ content: `${BRIDGE_SCRIPT}(${JSON.stringify(settings)});` });
  await page.addInitScript({ content: FETCH_COUNTER });
  let bridge = null;
  if (!realBridge) {
    bridge = new FakeBridge();
    await page.route(`${BRIDGE_ORIGIN}/**`, (route) => bridge.handle(route));
  }
  const response = await page.goto(PAGE_URL);
  return { context, page, bridge, response };
}

// ---------------------------------------------------------------------------------------------
// Reading the page

// Everything a test asks about the picker's state, read in one go.
export function pickerState(page) {
  return page.evaluate((key) => {
    const checked = document.querySelector('input[name="kind"]:checked');
    const block = document.getElementById('self-hosted');
    const origin = document.getElementById('origin');
    const status = document.getElementById('status');
    const button = document.querySelector('button[type="submit"]');
    let stored;
    try {
      stored = localStorage.getItem(key);
    } catch {
      stored = undefined;
    }
    return {
      kind: checked ? checked.value : null,
      blockShown: !block.hidden && block.getClientRects().length > 0,
      button: button.querySelector('span').textContent,
      status: status.textContent,
      statusError: status.classList.contains('error'),
      invalid: origin.getAttribute('aria-invalid'),
      focused: document.activeElement ? document.activeElement.id : null,
      address: origin.value,
      remember: document.getElementById('remember').checked,
      disabled: {
        button: button.disabled,
        fieldset: document.querySelector('fieldset').disabled,
        origin: origin.disabled,
        remember: document.getElementById('remember').disabled,
      },
      stored,
      fetches: window.__bridgeFetches,
    };
  }, STORAGE_KEY);
}

export const ALL_ENABLED = { button: false, fieldset: false, origin: false, remember: false };
export const ALL_DISABLED = { button: true, fieldset: true, origin: true, remember: true };

export function waitForStatus(page, text) {
  return page.waitForFunction((t) => document.getElementById('status').textContent === t, text);
}

// Chooses a hosting kind the way a user does: a click on its segment.
export async function chooseKind(page, kind) {
  await page.locator(`fieldset label:has(input[value="${kind}"])`).click();
}

export function press(page) {
  return page.locator('button[type="submit"]').click();
}

// Submits the form even while the button is disabled, as a second press would try to.
export function submitAgain(page) {
  return page.evaluate(() => document.getElementById('connect').requestSubmit());
}

// Waits until every finite animation and transition has ended (the spinner turns for ever).
export function settle(page) {
  return page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => null))));
}

// A GET through the page server as a proxy, the way Chromium asks it: {status, headers, body}.
export function proxyGet(server, url) {
  return new Promise((resolveGet, rejectGet) => {
    const request = http.get({
      host: '127.0.0.1',
      port: server.port,
      path: url,
      headers: { Host: new URL(url).host, 'Proxy-Authorization': proxyAuthorization(server) },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolveGet({
        status: response.statusCode,
        headers: response.headers,
        body: Buffer.concat(chunks),
      }));
    });
    request.setTimeout(WAIT_MS, () => request.destroy(new Error(`no answer for ${url}`)));
    request.on('error', rejectGet);
  });
}

// A Content-Security-Policy header as a map from directive name to its sources.
export function parsePolicy(header) {
  const directives = new Map();
  for (const part of header.split(';')) {
    const [name, ...sources] = part.trim().split(/\s+/);
    if (name) {
      assert.ok(!directives.has(name), `directive ${name} appears twice`);
      directives.set(name, sources);
    }
  }
  return directives;
}

export function artifactPath(name) {
  if (!existsSync(ARTIFACTS)) mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

// One page server and one browser for a whole test file, handed over once both are up.
export function useServerAndBrowser(ready) {
  let server;
  let browser;
  before(async () => {
    server = await startPageServer();
    browser = await launchBrowser(server);
    ready(server, browser);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });
}
