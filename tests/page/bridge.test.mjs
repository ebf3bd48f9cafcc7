// The bridge script in headless Chromium, against the real shell behind the loopback server
// (tolvane-page-server): the http road, a wrong key, the fall-back to the message road, and the
// page's content-security policy.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BRIDGE_SCRIPT = readFileSync(join(REPO, 'shell', 'bridge', 'bridge.js'), 'utf8');
const PAGE_URL = 'http://app.tolvane.internal/index.html';
const BRIDGE = 'http://ipc.tolvane.internal';
const MSG_CHOOSE_KIND = 'نوع میزبانی را انتخاب کنید.';
const LIMIT_MS = 10_000;  // reached only when something is broken

function pageServerPath() {
  if (process.env.TOLVANE_PAGE_SERVER) return process.env.TOLVANE_PAGE_SERVER;
  const tool = (dir) => join(dir, 'tests', 'page', 'server', 'tolvane-page-server');
  if (process.env.TOLVANE_BUILD_DIR) return tool(resolve(process.env.TOLVANE_BUILD_DIR));
  // The most recently built one among the repository's build folders.
  const found = readdirSync(REPO)
    .filter((name) => name.startsWith('build') && existsSync(tool(join(REPO, name))))
    .map((name) => tool(join(REPO, name)))
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  if (!found.length) throw new Error('tolvane-page-server is not built; set TOLVANE_BUILD_DIR');
  return found[0];
}

// Starts the shell; resolves with {port, key, lines, stop} once it listens.
async function startShell() {
  const child = spawn(pageServerPath(), [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const lines = [];
  const ready = await new Promise((resolveReady, rejectReady) => {
    const timer = setTimeout(() => rejectReady(new Error(`no ready line\n${stderr}`)), LIMIT_MS);
    child.once('exit', (code) => rejectReady(new Error(`the page server ended (${code})\n${stderr}`)));
    createInterface({ input: child.stdout }).on('line', (text) => {
      const line = JSON.parse(text);
      if ('port' in line) {
        clearTimeout(timer);
        resolveReady(line);
      } else {
        lines.push(line);
      }
    });
  });
  return {
    ...ready,
    lines,
    stderr: () => stderr,
    // The user closes a window of the shell.
    close: (label) => child.stdin.write(`close ${label}\n`),
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((resolveExit) => child.once('exit', resolveExit));
      child.kill('SIGTERM');
      await gone;
    },
  };
}

// The shell's loopback server as the browser's proxy, with the credentials it asks for.
function launch(shell) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    proxy: { server: `http://127.0.0.1:${shell.port}`, bypass: '<-loopback>', ...shell.proxy },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run',
    ],
  });
}

// Runs before the bridge script: a message handler like WebKit's that keeps what it is given,
// and a count of the page's requests to the bridge's http endpoint, with the last one's
// outcome: its response marker, null without one, or 'failed'.
const PAGE_PROBES = `(() => {
  window.__posted = [];
  window.webkit = { messageHandlers: { tolvane: { postMessage: (m) => window.__posted.push(m) } } };
  const fetchNow = window.fetch;
  window.__bridgeFetches = 0;
  window.fetch = function (input, init) {
    const call = fetchNow.call(this, input, init);
    if (String(input).startsWith(${JSON.stringify(BRIDGE + '/')})) {
      window.__bridgeFetches += 1;
      window.__lastFetch = call.then((r) => r.headers.get('Tolvane-Response'), () => 'failed');
    }
    return call;
  };
})();`;

async function openPage(browser, key) {
  const context = await browser.newContext();
  context.setDefaultTimeout(LIMIT_MS);
  const page = await context.newPage();
  await page.addInitScript({ content: PAGE_PROBES });
  const settings = { key, webview: 'main', bridge: BRIDGE };
  await page.addInitScript({ content: `${BRIDGE_SCRIPT}(${JSON.stringify(settings)});` });
  const response = await page.goto(PAGE_URL);
  assert.equal(response.status(), 200);
  return { context, page };
}

// Calls a command from the page and tells how its promise stands once the bridge's answer (if
// any) has been handled: {state: 'resolved' | 'rejected' | 'pending', value}.
function callFromPage(page, command, args) {
  return page.evaluate(async ([c, a]) => {
    let outcome = { state: 'pending' };
    const before = window.__bridgeFetches;
    const call = window.__TOLVANE__.invoke(c, a);
    const settled = call.then((value) => { outcome = { state: 'resolved', value }; },
      (value) => { outcome = { state: 'rejected', value }; });
    const marker = window.__bridgeFetches > before ? await window.__lastFetch : null;
    if (marker === 'ok' || marker === 'error') {
      await settled;  // answered: the script reads the body, then settles
    } else {
      // No answer is coming; one task turn lets the script finish with the exchange.
      await new Promise((done) => setTimeout(done, 0));
    }
    return outcome;
  }, [command, args]);
}

describe('the bridge script against the real loopback endpoint', () => {
  let shell;
  let browser;
  let context;

  before(async () => {
    shell = await startShell();
    browser = await launch(shell);
  });
  after(async () => {
    await browser?.close();
    await shell?.stop();
    assert.ok(!shell.stderr().includes(shell.key), 'the key reached stderr');
  });
  afterEach(async () => {
    await context?.close();
    context = null;
  });

  // Each test gets a page of its own.
  async function open(key) {
    const opened = await openPage(browser, key);
    context = opened.context;
    return opened;
  }
  const windowsOpened = () => shell.lines.filter((line) => line.window).length;

  test('the http road resolves with the command\'s value', async () => {
    const { page } = await open(shell.key);
    const outcome = await callFromPage(page, 'connect_server', { kind: 'hosted', origin: '' });
    assert.equal(outcome.state, 'resolved');
    const office = shell.lines.find((line) => line.window === 'company');
    assert.ok(office, 'the office window was opened');
    assert.equal(outcome.value, new URL(office.url).origin);
    assert.deepEqual(await page.evaluate(() => window.__posted), []);
    shell.close('company');
  });

  test('the http road rejects with the command\'s and the bridge\'s texts', async () => {
    const { page } = await open(shell.key);
    const windowsBefore = windowsOpened();
    const cases = [
      ['connect_server', { kind: 'x', origin: '' }, MSG_CHOOSE_KIND],
      ['other', {}, 'Command other not allowed by ACL'],
      ['Connect_server', { kind: 'hosted', origin: '' }, 'Command Connect_server not allowed by ACL'],
      ['plugin:window|close', {}, 'Command plugin:window|close not allowed by ACL'],
    ];
    for (const [command, args, text] of cases) {
      const outcome = await callFromPage(page, command, args);
      assert.deepEqual(outcome, { state: 'rejected', value: text }, command);
    }
    assert.equal(windowsOpened(), windowsBefore, 'no window was opened');
    assert.equal(await page.evaluate(() => window.__bridgeFetches), cases.length);
  });

  test('arguments that cannot be serialised are refused in the page', async () => {
    const { page } = await open(shell.key);
    const outcome = await page.evaluate(() => window.__TOLVANE__.invoke('connect_server', { kind: 1n })
      .then((value) => ({ state: 'resolved', value }), (value) => ({ state: 'rejected', value })));
    assert.equal(outcome.state, 'rejected');
    assert.match(outcome.value, /^invalid args for command `connect_server`: /);
    assert.equal(await page.evaluate(() => window.__bridgeFetches), 0);
  });

  test('a wrong key leaves the promise pending and keeps the http road', async () => {
    const { page } = await open('f'.repeat(shell.key.length));
    const windowsBefore = windowsOpened();
    for (const command of ['connect_server', 'other']) {
      const outcome = await callFromPage(page, command, { kind: 'hosted', origin: '' });
      assert.equal(outcome.state, 'pending', command);
    }
    assert.equal(await page.evaluate(() => window.__bridgeFetches), 2);
    assert.deepEqual(await page.evaluate(() => window.__posted), []);
    assert.equal(windowsOpened(), windowsBefore);
  });

  test('after one transport failure the message road is used for good', async () => {
    const { page } = await open(shell.key);
    await page.route(`${BRIDGE}/**`, (route) => route.abort());
    const first = await callFromPage(page, 'connect_server', { kind: 'hosted', origin: '' });
    assert.equal(first.state, 'pending');
    await page.unroute(`${BRIDGE}/**`);
    const second = await callFromPage(page, 'other', { a: [1, 'two'] });
    assert.equal(second.state, 'pending');

    const posted = (await page.evaluate(() => window.__posted)).map((text) => JSON.parse(text));
    assert.deepEqual(posted.map(({ cmd, args, key }) => ({ cmd, args, key })), [
      { cmd: 'connect_server', args: { kind: 'hosted', origin: '' }, key: shell.key },
      { cmd: 'other', args: { a: [1, 'two'] }, key: shell.key },
    ]);
    assert.notEqual(posted[0].id, posted[1].id);
    assert.equal(await page.evaluate(() => window.__bridgeFetches), 1, 'the second call made no request');

    // The shell answers the message road by calling the script's reply function.
    const settled = await page.evaluate(async ([okId, errorId]) => {
      const results = [];
      const wait = (id, ok, value) => new Promise((done) => {
        setTimeout(() => { window.__TOLVANE__.__reply(id, ok, value); done(); }, 0);
      });
      const third = window.__TOLVANE__.invoke('connect_server', {});
      const thirdId = JSON.parse(window.__posted.at(-1)).id;
      third.then((v) => results.push(['ok', v]), (v) => results.push(['error', v]));
      await wait(thirdId, false, 'Command connect_server not allowed by ACL');
      await wait(okId, true, 'done');  // an earlier call, answered late
      await wait(errorId, true, 'twice');
      await wait(errorId, false, 'ignored');  // a call is answered once
      await new Promise((done) => setTimeout(done, 0));
      return results;
    }, [posted[0].id, posted[1].id]);
    assert.deepEqual(settled, [['error', 'Command connect_server not allowed by ACL']]);
  });

  test('an inline script does not run under the page\'s policy', async () => {
    const { page } = await open(shell.key);
    const result = await page.evaluate(() => {
      const violation = new Promise((done) => {
        document.addEventListener('securitypolicyviolation', (event) => done(event.effectiveDirective));
        setTimeout(() => done(null), 5000);  // only reached when no violation is reported
      });
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(script);  // an inline script that may run, runs here
      const ran = window.__inlineRan === true;
      return violation.then((directive) => ({ ran, directive, bridge: !!window.__TOLVANE__ }));
    });
    assert.deepEqual(result, { ran: false, directive: 'script-src-elem', bridge: true });
  });
});

describe('the picker page itself', () => {
  let shell;
  let browser;

  before(async () => {
    shell = await startShell();
    browser = await launch(shell);
  });
  after(async () => {
    await browser?.close();
    await shell?.stop();
  });

  test('is served by the shell with its policy, and no other host is', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const response = await page.goto(PAGE_URL);
    assert.equal(response.status(), 200);
    const csp = response.headers()['content-security-policy'];
    assert.match(csp, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='/);
    assert.match(csp, /connect-src ipc: http:\/\/ipc\.tolvane\.internal/);
    for (const address of ['http://example.com/', `http://127.0.0.1:${shell.port}/index.html`,
      'http://asset.tolvane.internal/index.html']) {
      const other = await page.goto(address).catch((error) => error);
      // 127.0.0.1 is not sent through the proxy at all; the others are refused by the shell.
      if (other instanceof Error) continue;
      assert.equal(other.status(), 403, address);
    }
    await context.close();
  });

  test('is not served to a browser without the proxy credentials', async () => {
    const stranger = await launch({ port: shell.port });
    try {
      const page = await stranger.newPage();
      // Chromium gives up on the proxy's challenge: the load fails, nothing of the page arrives.
      const response = await page.goto(PAGE_URL, { timeout: 10_000 }).catch((error) => error);
      assert.ok(response instanceof Error, 'the page was served');
      assert.match(response.message, /ERR_INVALID_AUTH_CREDENTIALS|ERR_PROXY_AUTH/);
    } finally {
      await stranger.close();
    }
  });
});
