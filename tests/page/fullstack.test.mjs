// The picker page against the real command: its calls go through the bridge script to our page
// server, where the program's own dispatcher, access check and connect_server answer them. The
// server's windowless backend reports the office window it would open and the script it would
// run in the picker page; the test runs that script in Chromium as the shell would.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  ALL_ENABLED, DISCONNECTED_SCRIPT, MSG_CHOOSE_KIND, MSG_CLOSE_OFFICE_FIRST, MSG_CLOSE_TO_CHANGE_SERVER,
  MSG_OFFICE_ADDRESS, chooseKind, openPicker, pickerState, press,
  waitForStatus, useServerAndBrowser,
} from './support.mjs';

let server;
let browser;
useServerAndBrowser((s, b) => {
  server = s;
  browser = b;
});

const officeWindows = () => server.lines.filter((line) => line.window === 'company').length;

function waitForIdle(page) {
  return page.waitForFunction(() => !document.querySelector('button[type="submit"]').disabled);
}

// Closes the office window as the user would, and runs in the page what the shell then runs.
async function closeOffice(page) {
  const from = server.lines.length;
  server.close('company');
  const line = await server.waitForLine((l) => 'eval' in l, from);
  assert.deepEqual(line, { eval: DISCONNECTED_SCRIPT, webview: 'main' });
  await page.evaluate(line.eval);
}

describe('kinds the command does not know', () => {
  // The page sends whatever value the checked radio carries.
  for (const kind of ['Hosted', 'ORGANIZATION', 'cloud']) {
    test(JSON.stringify(kind), async () => {
      const picker = await openPicker(browser, server, { realBridge: true });
      try {
        const { page } = picker;
        const before = officeWindows();
        await page.evaluate((value) => {
          document.querySelector('input[value="hosted"]').value = value;
          document.getElementById('origin').value = 'office.example';
        }, kind);
        await press(page);
        await waitForStatus(page, MSG_CHOOSE_KIND);
        const state = await pickerState(page);
        assert.equal(state.statusError, true);
        assert.deepEqual(state.disabled, ALL_ENABLED);
        assert.equal(state.stored, null);
        assert.equal(officeWindows(), before);
      } finally {
        await picker.context.close();
      }
    });
  }
});

describe('addresses the page sends but the command refuses', () => {
  const cases = [
    'app.tolvane.internal',
    'IPC.Tolvane.Internal',
    'asset.tolvane.internal.',
    'app.tolvane.internal:8443',
    'off*ice.example',
  ];
  for (const typed of cases) {
    test(typed, async () => {
      const picker = await openPicker(browser, server, { realBridge: true });
      try {
        const { page } = picker;
        const before = officeWindows();
        await chooseKind(page, 'organization');
        await page.locator('#origin').fill(typed);
        await press(page);
        await waitForIdle(page);
        const state = await pickerState(page);
        assert.equal(state.status, MSG_OFFICE_ADDRESS);
        assert.equal(state.statusError, true);
        // The page's own check passed: the field is not marked and keeps what was typed.
        assert.equal(state.invalid, null);
        assert.notEqual(state.focused, 'origin');
        assert.equal(state.address, typed);
        assert.equal(state.fetches, 1);
        assert.equal(officeWindows(), before);
      } finally {
        await picker.context.close();
      }
    });
  }
});

test('connect, refuse a second office, disconnect, connect to the cloud office', async () => {
  const picker = await openPicker(browser, server, { realBridge: true });
  const { page } = picker;
  let from = server.lines.length;
  try {
    await chooseKind(page, 'organization');
    await page.locator('#origin').fill('  Office.Example:8443/ ');
    await press(page);
    await waitForStatus(page, MSG_CLOSE_TO_CHANGE_SERVER);
    assert.deepEqual(await server.waitForLine((l) => 'window' in l, from),
      { window: 'company', url: 'https://office.example:8443/' });
    let state = await pickerState(page);
    assert.equal(state.address, 'https://office.example:8443');
    assert.equal(state.stored, '{"kind":"organization","organization":"https://office.example:8443"}');
    assert.equal(state.statusError, false);
    assert.deepEqual(state.disabled, ALL_ENABLED);

    // The office window is still open.
    from = server.lines.length;
    await chooseKind(page, 'hosted');
    await press(page);
    await waitForStatus(page, MSG_CLOSE_OFFICE_FIRST);
    state = await pickerState(page);
    assert.equal(state.statusError, true);
    assert.equal(state.stored, '{"kind":"organization","organization":"https://office.example:8443"}');
    assert.equal(server.lines.slice(from).filter((l) => 'window' in l).length, 0);

    await closeOffice(page);
    state = await pickerState(page);
    assert.equal(state.status, '');
    assert.equal(state.statusError, false);
    assert.deepEqual(state.disabled, ALL_ENABLED);

    // Now the cloud office; the stored address stays.
    from = server.lines.length;
    await press(page);
    await waitForStatus(page, MSG_CLOSE_TO_CHANGE_SERVER);
    const cloud = await server.waitForLine((l) => 'window' in l, from);
    assert.equal(cloud.window, 'company');
    assert.match(cloud.url, /^https:\/\/[^/]+\/cloud\/$/);
    state = await pickerState(page);
    assert.equal(state.address, 'https://office.example:8443');
    assert.equal(state.stored, '{"kind":"hosted","organization":"https://office.example:8443"}');
    await closeOffice(page);
    assert.equal((await pickerState(page)).status, '');
  } finally {
    await picker.context.close();
  }
});

test('the origin the command replies with is what the page remembers', async () => {
  const picker = await openPicker(browser, server, { realBridge: true });
  const { page } = picker;
  try {
    const from = server.lines.length;
    await chooseKind(page, 'organization');
    await page.locator('#origin').fill('HTTPS://دفتر.Example:443');
    await press(page);
    await waitForStatus(page, MSG_CLOSE_TO_CHANGE_SERVER);
    assert.deepEqual(await server.waitForLine((l) => 'window' in l, from),
      { window: 'company', url: 'https://xn--pgbjh6d.example/' });
    const state = await pickerState(page);
    assert.equal(state.address, 'https://xn--pgbjh6d.example');
    assert.equal(state.stored, '{"kind":"organization","organization":"https://xn--pgbjh6d.example"}');
    await closeOffice(page);
  } finally {
    await picker.context.close();
  }
});
