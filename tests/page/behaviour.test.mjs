// The picker page's script in headless Chromium: start-up from the stored record, the address
// check, what is sent to connect_server, what is stored, the status line and the busy state.
// The bridge's http endpoint is scripted here (FakeBridge) so that every reply can be chosen.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  ALL_DISABLED, ALL_ENABLED, DISCONNECTED_SCRIPT, LABEL_CONNECT_TO_OFFICE, LABEL_SIGN_IN_WITH_MOBILE,
  MSG_CLOSE_OFFICE_FIRST, MSG_CLOSE_TO_CHANGE_SERVER, MSG_CONNECT_FAILED, MSG_OFFICE_ADDRESS,
  MSG_OPENING_OFFICE, MSG_SIGNIN_NOT_OPENED, ORGANIZATION_RECORD, STORAGE_KEY, TEXT, chooseKind, openPicker,
  pickerState, press, submitAgain, waitForStatus, useServerAndBrowser,
} from './support.mjs';

let server;
let browser;
useServerAndBrowser((s, b) => {
  server = s;
  browser = b;
});

async function withPicker(options, body) {
  const picker = await openPicker(browser, server, options);
  try {
    await body(picker);
  } finally {
    await picker.context.close();
  }
}

function waitForIdle(page) {
  return page.waitForFunction(() => !document.querySelector('button[type="submit"]').disabled);
}

// Types an address the way a user does: the field is emptied and the text typed anew.
async function typeAddress(page, text) {
  await page.locator('#origin').fill(text);
}

test('first start with nothing stored', async () => {
  await withPicker({}, async ({ page, bridge }) => {
    assert.deepEqual(await pickerState(page), {
      kind: 'hosted',
      blockShown: false,
      button: LABEL_SIGN_IN_WITH_MOBILE,
      status: '',
      statusError: false,
      invalid: null,
      focused: '',
      address: '',
      remember: true,
      disabled: ALL_ENABLED,
      stored: null,
      fetches: 0,
    });
    assert.equal(bridge.calls.length, 0);
  });
});

test('texts of the page', async () => {
  await withPicker({}, async ({ page }) => {
    const texts = await page.evaluate(() => {
      const text = (selector) => document.querySelector(selector).textContent;
      return {
        lang: document.documentElement.lang,
        dir: document.documentElement.dir,
        title: document.title,
        product: text('.logo span'),
        heading: text('h1'),
        legend: text('fieldset legend'),
        hosted: text('label:has(> input[value="hosted"]) > span'),
        organization: text('label:has(> input[value="organization"]) > span'),
        caption: text('#caption'),
        placeholder: document.getElementById('origin').placeholder,
        remember: text('label.remember > span'),
      };
    });
    assert.deepEqual(texts, { lang: 'fa', dir: 'rtl', ...TEXT });

    await chooseKind(page, 'organization');
    assert.equal((await pickerState(page)).button, LABEL_CONNECT_TO_OFFICE);
    await chooseKind(page, 'hosted');
    assert.equal((await pickerState(page)).button, LABEL_SIGN_IN_WITH_MOBILE);
  });
});

describe('start from the stored record', () => {
  const cases = [
    {
      name: 'organization with an address',
      stored: '{"kind":"organization","organization":"https://office.example:8443"}',
      kind: 'organization', address: 'https://office.example:8443',
    },
    { name: 'organization without an address', stored: '{"kind":"organization"}', kind: 'organization', address: '' },
    { name: 'an address that is a number', stored: '{"kind":"organization","organization":42}', kind: 'organization', address: '' },
    { name: 'an address that is an object', stored: '{"kind":"organization","organization":{"x":"https://a.example"}}', kind: 'organization', address: '' },
    {
      name: 'hosted with a remembered address',
      stored: '{"kind":"hosted","organization":"https://office.example"}',
      kind: 'hosted', address: 'https://office.example',
    },
    { name: 'a kind in other letter case', stored: '{"kind":"Organization","organization":"https://office.example"}', kind: 'hosted', address: 'https://office.example' },
    { name: 'an unknown kind', stored: '{"kind":"cloud"}', kind: 'hosted', address: '' },
    { name: 'invalid JSON', stored: '{"kind":"organization",', kind: 'hosted', address: '' },
    { name: 'JSON null', stored: 'null', kind: 'hosted', address: '' },
    { name: 'a JSON text', stored: '"organization"', kind: 'hosted', address: '' },
    { name: 'an empty item', stored: '', kind: 'hosted', address: '' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await withPicker({ storage: c.stored }, async ({ page }) => {
        const state = await pickerState(page);
        assert.equal(state.kind, c.kind);
        assert.equal(state.address, c.address);
        assert.equal(state.blockShown, c.kind === 'organization');
        assert.equal(state.button, c.kind === 'organization' ? LABEL_CONNECT_TO_OFFICE : LABEL_SIGN_IN_WITH_MOBILE);
        assert.equal(state.status, '');
        assert.equal(state.statusError, false);
        // Reading touches nothing.
        assert.equal(state.stored, c.stored);
      });
    });
  }
});

describe('addresses the page accepts, and the origin it sends', () => {
  const cases = [
    { typed: 'office.example', sent: 'https://office.example', how: 'Enter' },
    { typed: 'Office.EXAMPLE', sent: 'https://office.example' },
    { typed: '   office.example   ', sent: 'https://office.example' },
    { typed: '\u00a0office.example\u3000', sent: 'https://office.example' },
    { typed: 'HTTPS://office.example/', sent: 'https://office.example' },
    { typed: 'hTtPs://Office.Example', sent: 'https://office.example' },
    { typed: 'office.example:443', sent: 'https://office.example' },
    { typed: 'https://office.example:443/', sent: 'https://office.example' },
    { typed: 'office.example:8443', sent: 'https://office.example:8443' },
    { typed: 'HTTPS://Office.Example:08443/', sent: 'https://office.example:8443' },
    { typed: '10.0.0.7:9443', sent: 'https://10.0.0.7:9443' },
    { typed: '[::1]:8443', sent: 'https://[::1]:8443' },
    { typed: 'دفتر.example', sent: 'https://xn--pgbjh6d.example' },
  ];

  let picker;
  before(async () => {
    picker = await openPicker(browser, server, {});
    await chooseKind(picker.page, 'organization');
  });
  after(async () => picker?.context.close());

  for (const c of cases) {
    test(`${JSON.stringify(c.typed)} is sent as ${c.sent}`, async () => {
      const { page, bridge } = picker;
      const calls = bridge.calls.length;
      await typeAddress(page, c.typed);
      if (c.how === 'Enter') await page.locator('#origin').press('Enter');
      else await press(page);
      const call = await bridge.waitForCall(calls + 1);
      assert.deepEqual(call, { command: 'connect_server', args: { kind: 'organization', origin: c.sent } });
      await waitForStatus(page, MSG_CLOSE_TO_CHANGE_SERVER);
      const state = await pickerState(page);
      assert.equal(state.address, c.sent);
      assert.equal(state.invalid, null);
      assert.equal(state.stored, JSON.stringify({ kind: 'organization', organization: c.sent }));
    });
  }
});

describe('addresses the page refuses without a call', () => {
  const cases = [
    { name: 'the scheme http:', typed: 'http://office.example' },
    { name: 'the scheme HTTP: in capitals', typed: 'HTTP://office.example:8443' },
    { name: 'another scheme', typed: 'ftp://office.example' },
    { name: 'https: without solidi', typed: 'https:office.example' },
    { name: 'a path', typed: 'office.example/office' },
    { name: 'two trailing solidi', typed: 'https://office.example//' },
    { name: 'a query', typed: 'office.example?tenant=1' },
    { name: 'an empty query', typed: 'office.example?' },
    { name: 'a fragment', typed: 'office.example#top' },
    { name: 'a reverse solidus', typed: 'office.example\\office' },
    { name: 'a blank inside', typed: 'office example' },
    { name: 'a tab inside', typed: 'office\t.example' },
    { name: 'a no-break space inside', typed: 'office\u00a0example' },
    { name: 'a byte-order mark inside', typed: 'office\ufeff.example' },
    { name: 'user information', typed: 'user@office.example' },
    { name: 'user and password', typed: 'https://user:secret@office.example' },
    { name: 'the port 0', typed: 'office.example:0' },
    { name: 'the port 00', typed: 'https://office.example:00/' },
    { name: 'a port out of range', typed: 'office.example:65536' },
    { name: 'a port that is not a number', typed: 'office.example:https' },
    { name: 'the scheme alone', typed: 'https://' },
    { name: 'blanks only', typed: '   ' },
    { name: 'an empty field', typed: '' },
  ];

  let picker;
  before(async () => {
    picker = await openPicker(browser, server, {});
    await chooseKind(picker.page, 'organization');
  });
  after(async () => picker?.context.close());

  for (const c of cases) {
    test(c.name, async () => {
      const { page, bridge } = picker;
      const calls = bridge.calls.length;
      await typeAddress(page, c.typed);
      // Typing has cleared the mark of the case before.
      let state = await pickerState(page);
      const fetches = state.fetches;
      assert.equal(state.invalid, null);
      assert.equal(state.status, '');
      await press(page);
      await waitForStatus(page, MSG_OFFICE_ADDRESS);
      state = await pickerState(page);
      assert.equal(state.statusError, true);
      assert.equal(state.invalid, 'true');
      assert.equal(state.focused, 'origin');
      assert.deepEqual(state.disabled, ALL_ENABLED);
      assert.equal(state.fetches, fetches, 'nothing was sent');
      assert.equal(bridge.calls.length, calls);
    });
  }
});

describe('hosted sends an empty origin and keeps the stored address', () => {
  const cases = [
    { name: 'nothing stored, junk in the field', stored: undefined, typed: 'not an address', after: '{"kind":"hosted"}' },
    { name: 'an organization record', stored: ORGANIZATION_RECORD, typed: null, after: '{"kind":"hosted","organization":"https://office.example"}' },
    {
      name: 'a hosted record with an address, another address typed',
      stored: '{"kind":"hosted","organization":"https://office.example:8443"}',
      typed: 'http://elsewhere.example/path',
      after: '{"kind":"hosted","organization":"https://office.example:8443"}',
    },
    { name: 'a stored address that is not a text', stored: '{"kind":"hosted","organization":42}', typed: null, after: '{"kind":"hosted"}' },
    { name: 'an empty stored address', stored: '{"kind":"organization","organization":""}', typed: 'office.example', after: '{"kind":"hosted"}' },
    { name: 'invalid JSON stored', stored: '{kind:hosted}', typed: 'office.example', after: '{"kind":"hosted"}' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await withPicker({ storage: c.stored }, async ({ page, bridge }) => {
        if (c.typed !== null) {
          await chooseKind(page, 'organization');
          await typeAddress(page, c.typed);
        }
        await chooseKind(page, 'hosted');
        const field = (await pickerState(page)).address;
        bridge.reply(true, 'https://cloud.example');
        await press(page);
        assert.deepEqual(await bridge.waitForCall(1), { command: 'connect_server', args: { kind: 'hosted', origin: '' } });
        await waitForStatus(page, MSG_CLOSE_TO_CHANGE_SERVER);
        const state = await pickerState(page);
        assert.equal(state.stored, c.after);
        assert.equal(state.address, field, 'the reply of a hosted connection does not go into the field');
        assert.equal(state.statusError, false);
      });
    });
  }
});

describe('the remember box', () => {
  const cases = [
    {
      name: 'checked: the reply is stored and shown on the next start',
      remember: true,
      stored: '{"kind":"organization","organization":"https://new.example"}',
      nextAddress: 'https://new.example',
      hostedAfter: '{"kind":"hosted","organization":"https://new.example"}',
    },
    {
      name: 'cleared: only the kind is stored and the next start shows no address',
      remember: false,
      stored: '{"kind":"organization"}',
      nextAddress: '',
      hostedAfter: '{"kind":"hosted"}',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await withPicker({ storage: '{"kind":"organization","organization":"https://old.example"}' }, async ({ page, bridge }) => {
        await typeAddress(page, 'new.example');
        await page.locator('#remember').setChecked(c.remember);
        await press(page);
        assert.deepEqual((await bridge.waitForCall(1)).args, { kind: 'organization', origin: 'https://new.example' });
        await waitForStatus(page, MSG_CLOSE_TO_CHANGE_SERVER);
        assert.equal((await pickerState(page)).stored, c.stored);

        await page.reload();
        let state = await pickerState(page);
        assert.equal(state.kind, 'organization');
        assert.equal(state.address, c.nextAddress);
        assert.equal(state.blockShown, true);

        // A hosted connection then keeps what is remembered now, not what was there before.
        await chooseKind(page, 'hosted');
        await press(page);
        await bridge.waitForCall(2);
        await waitForStatus(page, MSG_CLOSE_TO_CHANGE_SERVER);
        state = await pickerState(page);
        assert.equal(state.stored, c.hostedAfter);
      });
    });
  }
});

test('a success shows how to change servers and puts the reply into the field', async () => {
  await withPicker({}, async ({ page, bridge }) => {
    await chooseKind(page, 'organization');
    await typeAddress(page, 'Office.Example');
    // The command's reply, not the page's own origin, is what counts.
    bridge.reply(true, 'https://office.example:8443');
    await press(page);
    assert.deepEqual((await bridge.waitForCall(1)).args, { kind: 'organization', origin: 'https://office.example' });
    await waitForStatus(page, MSG_CLOSE_TO_CHANGE_SERVER);
    const state = await pickerState(page);
    assert.equal(state.address, 'https://office.example:8443');
    assert.equal(state.stored, '{"kind":"organization","organization":"https://office.example:8443"}');
    assert.equal(state.statusError, false);
    assert.equal(state.invalid, null);
    assert.deepEqual(state.disabled, ALL_ENABLED);
  });
});

test('while a request is in flight the controls are disabled and a second press sends nothing', async () => {
  await withPicker({ storage: ORGANIZATION_RECORD }, async ({ page, bridge }) => {
    const held = bridge.hold();
    await press(page);
    assert.deepEqual((await bridge.waitForCall(1)).args, { kind: 'organization', origin: 'https://office.example' });
    let state = await pickerState(page);
    assert.equal(state.status, MSG_OPENING_OFFICE);
    assert.equal(state.statusError, false);
    assert.deepEqual(state.disabled, ALL_DISABLED);
    assert.equal(state.fetches, 1);

    // Every way of pressing again.
    await submitAgain(page);
    await page.locator('button[type="submit"]').click({ force: true });
    await page.keyboard.press('Enter');
    await page.locator('fieldset label:has(input[value="hosted"])').click({ force: true });
    state = await pickerState(page);
    assert.equal(state.fetches, 1, 'no second call left the page');
    assert.equal(state.kind, 'organization', 'the kind cannot change while busy');
    assert.equal(state.status, MSG_OPENING_OFFICE);

    held.release(true, 'https://office.example');
    await waitForStatus(page, MSG_CLOSE_TO_CHANGE_SERVER);
    state = await pickerState(page);
    assert.deepEqual(state.disabled, ALL_ENABLED);
    assert.equal(state.fetches, 1);
    assert.equal(bridge.calls.length, 1);
  });
});

describe('a failed command', () => {
  const cases = [
    { name: 'an object', error: { message: 'refused' }, shown: MSG_SIGNIN_NOT_OPENED },
    { name: 'null', error: null, shown: MSG_SIGNIN_NOT_OPENED },
    { name: 'a number', error: 7, shown: MSG_SIGNIN_NOT_OPENED },
    { name: 'an array', error: ['پنجره'], shown: MSG_SIGNIN_NOT_OPENED },
    { name: 'a boolean', error: false, shown: MSG_SIGNIN_NOT_OPENED },
    { name: 'the text MSG_CLOSE_OFFICE_FIRST', error: MSG_CLOSE_OFFICE_FIRST, shown: MSG_CLOSE_OFFICE_FIRST },
    { name: 'the text MSG_CONNECT_FAILED', error: MSG_CONNECT_FAILED, shown: MSG_CONNECT_FAILED },
    // The shell's address test is stricter than the page's: shown, but the field is not marked.
    { name: 'the text MSG_OFFICE_ADDRESS', error: MSG_OFFICE_ADDRESS, shown: MSG_OFFICE_ADDRESS },
    { name: 'some other text', error: 'unknown command', shown: 'unknown command' },
    { name: 'an empty text', error: '', shown: '' },
  ];
  for (const c of cases) {
    test(`${c.name} as the error`, async () => {
      await withPicker({ storage: ORGANIZATION_RECORD }, async ({ page, bridge }) => {
        bridge.reply(false, c.error);
        await press(page);
        await bridge.waitForCall(1);
        await waitForIdle(page);
        const state = await pickerState(page);
        assert.equal(state.status, c.shown);
        assert.equal(state.statusError, true);
        assert.equal(state.invalid, null);
        assert.notEqual(state.focused, 'origin');
        assert.deepEqual(state.disabled, ALL_ENABLED);
        assert.equal(state.address, 'https://office.example');
        assert.equal(state.stored, ORGANIZATION_RECORD, 'a failure leaves the record alone');
      });
    });
  }
});

describe('tolvane-disconnected enables the controls and clears the status line', () => {
  const cases = [
    {
      name: 'after a success',
      async reach(page, bridge) {
        await press(page);
        await bridge.waitForCall(1);
        await waitForStatus(page, MSG_CLOSE_TO_CHANGE_SERVER);
      },
    },
    {
      name: 'after a failure',
      async reach(page, bridge) {
        bridge.reply(false, MSG_CLOSE_OFFICE_FIRST);
        await press(page);
        await bridge.waitForCall(1);
        await waitForStatus(page, MSG_CLOSE_OFFICE_FIRST);
      },
    },
    {
      name: 'while a request is in flight',
      async reach(page, bridge) {
        bridge.hold();
        await press(page);
        await bridge.waitForCall(1);
        assert.deepEqual((await pickerState(page)).disabled, ALL_DISABLED);
      },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await withPicker({ storage: ORGANIZATION_RECORD }, async ({ page, bridge }) => {
        await c.reach(page, bridge);
        assert.notEqual((await pickerState(page)).status, '');
        await page.evaluate(DISCONNECTED_SCRIPT);
        const state = await pickerState(page);
        assert.equal(state.status, '');
        assert.equal(state.statusError, false);
        assert.deepEqual(state.disabled, ALL_ENABLED);
        assert.equal(state.kind, 'organization');
        assert.equal(state.address, 'https://office.example');
      });
    });
  }
});

describe('the invalid mark and the status line are cleared', () => {
  const cases = [
    { name: 'by typing a character', action: (page) => page.keyboard.type('x') },
    { name: 'by deleting a character', action: (page) => page.keyboard.press('Backspace') },
    { name: 'by choosing the other kind', action: (page) => chooseKind(page, 'hosted') },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await withPicker({}, async ({ page, bridge }) => {
        await chooseKind(page, 'organization');
        await typeAddress(page, 'office.example/path');
        await press(page);
        await waitForStatus(page, MSG_OFFICE_ADDRESS);
        assert.equal((await pickerState(page)).invalid, 'true');
        await c.action(page);
        const state = await pickerState(page);
        assert.equal(state.invalid, null);
        assert.equal(state.status, '');
        assert.equal(state.statusError, false);
        assert.equal(bridge.calls.length, 0);
      });
    });
  }

  test('a command error is cleared by typing', async () => {
    await withPicker({ storage: ORGANIZATION_RECORD }, async ({ page, bridge }) => {
      bridge.reply(false, MSG_CONNECT_FAILED);
      await press(page);
      await waitForStatus(page, MSG_CONNECT_FAILED);
      await page.locator('#origin').press('End');
      await page.keyboard.type(':8443');
      const state = await pickerState(page);
      assert.equal(state.status, '');
      assert.equal(state.statusError, false);
      assert.equal(state.address, 'https://office.example:8443');
    });
  });
});

test('storage that cannot be written: the connection still succeeds', async () => {
  await withPicker({}, async ({ page, bridge }) => {
    await page.evaluate(() => {
      Storage.prototype.setItem = () => {
        throw new DOMException('full', 'QuotaExceededError');
      };
    });
    await chooseKind(page, 'organization');
    await typeAddress(page, 'office.example');
    await press(page);
    await bridge.waitForCall(1);
    await waitForStatus(page, MSG_CLOSE_TO_CHANGE_SERVER);
    const state = await pickerState(page);
    assert.equal(state.statusError, false);
    assert.deepEqual(state.disabled, ALL_ENABLED);
    assert.equal(state.stored, null);
  });
});

test('the stored record uses the storage key', async () => {
  await withPicker({}, async ({ page, bridge }) => {
    await press(page);
    await bridge.waitForCall(1);
    await waitForStatus(page, MSG_CLOSE_TO_CHANGE_SERVER);
    const keys = await page.evaluate(() => Object.keys(localStorage));
    assert.deepEqual(keys, [STORAGE_KEY]);
  });
});
