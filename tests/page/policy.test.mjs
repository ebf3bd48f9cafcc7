// The picker page's content-security policy as Chromium receives it from our page server, and
// what it lets the page do.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  LABEL_SIGN_IN_WITH_MOBILE, PAGE_FILES, PAGE_ORIGIN, PAGE_URL, openPicker, parsePolicy,
  pickerState, proxyGet, useServerAndBrowser,
} from './support.mjs';

let server;
let browser;
useServerAndBrowser((s, b) => {
  server = s;
  browser = b;
});

function sha256Source(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

test('index.html carries the policy with the hash of client.js as served', async () => {
  const picker = await openPicker(browser, server, {});
  const scriptResponse = picker.page.waitForResponse(`${PAGE_ORIGIN}/client.js`);
  try {
    // The header Chromium got with the page itself.
    const header = picker.response.headers()['content-security-policy'];
    assert.ok(header, 'no Content-Security-Policy header on index.html');
    const policy = parsePolicy(header);
    await picker.page.reload();
    const script = await (await scriptResponse).body();
    assert.deepEqual(script, readFileSync(join(PAGE_FILES, 'client.js')), 'the page server serves the current client.js');
    assert.deepEqual(Object.fromEntries(policy), {
      'default-src': ["'self'"],
      'style-src': ["'self'"],
      'script-src': ["'self'", sha256Source(script)],
      'connect-src': ['ipc:', 'http://ipc.tolvane.internal'],
      'object-src': ["'none'"],
      'frame-src': ["'none'"],
      'base-uri': ["'none'"],
      'form-action': ["'none'"],
    });
  } finally {
    await picker.context.close();
  }
});

describe('the policy header goes with HTML pages only', () => {
  const cases = [
    { path: '/index.html', policy: true, type: 'text/html' },
    { path: '/', policy: true, type: 'text/html' },
    { path: '/client.js', policy: false, type: 'text/javascript' },
    { path: '/client.css', policy: false, type: 'text/css' },
    { path: '/fonts.css', policy: false, type: 'text/css' },
    { path: '/fonts/iransans-regular.woff2', policy: false, type: 'application/font-woff' },
    { path: '/fonts/iransans-medium.woff2', policy: false, type: 'application/font-woff' },
    { path: '/fonts/iransans-demibold.woff2', policy: false, type: 'application/font-woff' },
    { path: '/fonts/iransans-bold.woff2', policy: false, type: 'application/font-woff' },
    { path: '/fonts/lahzeh-light.woff2', policy: false, type: 'application/font-woff' },
    { path: '/shore.webp', policy: false, type: 'image/webp' },
  ];
  for (const c of cases) {
    test(c.path, async () => {
      const response = await proxyGet(server, `${PAGE_ORIGIN}${c.path}`);
      assert.equal(response.status, 200);
      assert.equal(response.headers['content-type']?.split(';')[0], c.type);
      assert.equal('content-security-policy' in response.headers, c.policy);
      // HTML may be stored re-serialised; every other file is served as built.
      if (!c.policy) {
        assert.deepEqual(response.body, readFileSync(join(PAGE_FILES, c.path.slice(1))));
      }
    });
  }
});

test("the page's own files load under its policy", async () => {
  const picker = await openPicker(browser, server, {});
  try {
    const { page } = picker;
    await page.evaluate(() => document.fonts.ready);
    const loaded = await page.evaluate(() => ({
      fonts: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`).sort(),
      picture: [document.querySelector('main > img').naturalWidth, document.querySelector('main > img').naturalHeight],
      headingSize: getComputedStyle(document.querySelector('h1')).fontSize,
    }));
    // Every face that the first view uses; 600 is the button's weight.
    for (const face of ['IranSans 400', 'IranSans 500', 'IranSans 600', 'IranSans 700', 'Lahzeh 300']) {
      assert.ok(loaded.fonts.includes(face), `${face} not loaded: ${loaded.fonts}`);
    }
    assert.deepEqual(loaded.picture, [2640, 1760]);
    assert.equal(loaded.headingSize, '31px');
    assert.equal((await pickerState(page)).button, LABEL_SIGN_IN_WITH_MOBILE, 'client.js ran');
  } finally {
    await picker.context.close();
  }
});

describe('what the policy refuses the page', () => {
  const cases = [
    {
      name: 'an inline script element',
      directive: 'script-src-elem',
      act: () => {
        const script = document.createElement('script');
        script.textContent = 'window.__happened = true;';
        document.body.append(script);
      },
    },
    {
      name: 'an inline event handler',
      directive: 'script-src-attr',
      act: () => {
        const holder = document.createElement('div');
        holder.innerHTML = '<button type="button" onclick="window.__happened = true">x</button>';
        document.body.append(holder);
        holder.firstChild.click();
      },
    },
    {
      name: 'a script from another origin',
      directive: 'script-src-elem',
      act: () => {
        const script = document.createElement('script');
        script.src = 'http://scripts.example/x.js';
        script.onload = () => { window.__happened = true; };
        document.body.append(script);
      },
    },
    {
      name: 'an inline style element',
      directive: 'style-src-elem',
      act: () => {
        const style = document.createElement('style');
        style.textContent = 'h1 { color: rgb(1, 2, 3) }';
        document.head.append(style);
      },
      happened: () => getComputedStyle(document.querySelector('h1')).color === 'rgb(1, 2, 3)',
    },
    {
      name: 'a style attribute in markup',
      directive: 'style-src-attr',
      act: () => {
        const holder = document.createElement('div');
        holder.innerHTML = '<p id="styled" style="color: rgb(1, 2, 3)">x</p>';
        document.body.append(holder);
      },
      happened: () => getComputedStyle(document.getElementById('styled')).color === 'rgb(1, 2, 3)',
    },
    {
      name: 'a fetch of its own origin',
      directive: 'connect-src',
      act: () => {
        fetch('/client.js').then(() => { window.__happened = true; }, () => {});
      },
    },
    {
      name: 'a frame',
      directive: 'frame-src',
      act: () => {
        const frame = document.createElement('iframe');
        frame.src = '/index.html';
        document.body.append(frame);
      },
    },
    {
      name: 'a base element',
      directive: 'base-uri',
      act: () => {
        const base = document.createElement('base');
        base.href = 'http://elsewhere.example/';
        document.head.append(base);
      },
      happened: () => document.baseURI.startsWith('http://elsewhere.example/'),
    },
    {
      name: 'a form submitted to an address',
      directive: 'form-action',
      act: () => {
        const form = document.createElement('form');
        form.action = '/index.html?sent';
        document.body.append(form);
        form.submit();
      },
    },
  ];

  let picker;
  before(async () => {
    picker = await openPicker(browser, server, {});
    await picker.page.evaluate(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective));
    });
  });
  after(async () => picker?.context.close());

  for (const c of cases) {
    test(c.name, async () => {
      const { page } = picker;
      await page.evaluate(() => {
        window.__violations.length = 0;
        window.__happened = false;
      });
      await page.evaluate(c.act);
      await page.waitForFunction(() => window.__violations.length > 0);
      assert.deepEqual(await page.evaluate(() => window.__violations), [c.directive]);
      assert.equal(await page.evaluate(c.happened ?? (() => window.__happened)), false);
      assert.equal(page.url(), PAGE_URL, 'the page stays where it is');
    });
  }
});
