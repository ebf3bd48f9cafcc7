// The picker page's look in headless Chromium: layout at each breakpoint, the highlight of the
// chosen kind, the busy spinner, reduced motion and forced colours. Every view is saved as a
// screenshot under tests/page/artifacts/ and checked by its computed layout and styles.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  ORGANIZATION_RECORD, artifactPath, chooseKind, openPicker, press, settle, useServerAndBrowser,
} from './support.mjs';

let server;
let browser;
useServerAndBrowser((s, b) => {
  server = s;
  browser = b;
});

// Half a pixel either way: fractional layout.
function near(actual, expected, what) {
  assert.ok(Math.abs(actual - expected) <= 0.5, `${what}: ${actual} is not ${expected}`);
}

async function ready(page) {
  await page.evaluate(() => document.fonts.ready);
  await settle(page);
}

async function shoot(page, name) {
  await page.screenshot({ path: artifactPath(`picker-${name}.png`), fullPage: true });
}

// Boxes of the parts that the layout places, in CSS pixels.
function boxes(page) {
  return page.evaluate(() => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
    };
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    return {
      viewport: { width: innerWidth, height: innerHeight },
      main: box(document.querySelector('main')),
      form: box(document.querySelector('form')),
      picture: box(document.querySelector('main > img')),
      focus: style('main > img').objectPosition,
      formPadding: [style('form').paddingTop, style('form').paddingBottom],
      heading: { size: style('h1').fontSize, top: style('h1').marginTop, bottom: style('h1').marginBottom },
      fieldsetBottom: style('fieldset').marginBottom,
      remember: [style('.remember').marginTop, style('.remember').marginBottom],
    };
  });
}

// Where the chosen kind is marked: the fieldset's sliding block where the page draws one,
// else the checked segment's own background. Also the two segments' boxes.
function highlight(page) {
  return page.evaluate(() => {
    const fieldset = document.querySelector('fieldset');
    const segment = (kind) => {
      const r = fieldset.querySelector(`input[value="${kind}"]`).parentElement.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    };
    const checked = fieldset.querySelector('input:checked');
    const span = getComputedStyle(checked.nextElementSibling);
    const block = getComputedStyle(fieldset, '::before');
    const result = {
      checked: checked.value,
      segments: { hosted: segment('hosted'), organization: segment('organization') },
      span: { background: span.backgroundColor, shadow: span.boxShadow, color: span.color, weight: span.fontWeight },
      block: null,
    };
    if (block.content !== 'none' && block.content !== 'normal') {
      const f = fieldset.getBoundingClientRect();
      const shift = new DOMMatrixReadOnly(block.transform === 'none' ? undefined : block.transform).m41;
      result.block = {
        left: f.left + parseFloat(block.left) + shift,
        right: f.right - parseFloat(block.right) + shift,
        top: f.top + parseFloat(block.top),
        bottom: f.bottom - parseFloat(block.bottom),
        background: block.backgroundColor,
        shadow: block.boxShadow,
        radius: block.borderTopLeftRadius,
      };
    }
    return result;
  });
}

const WHITE = 'rgb(255, 255, 255)';
const TRANSPARENT = 'rgba(0, 0, 0, 0)';
const SEGMENT_SHADOW = 'rgba(8, 46, 43, 0.08) 0px 2px 5px 0px';

// The sliding block covers the checked segment, and only it marks the choice.
function assertSlidingHighlight(h) {
  assert.ok(h.block, 'no sliding highlight block');
  const segment = h.segments[h.checked];
  for (const side of ['left', 'right', 'top', 'bottom']) near(h.block[side], segment[side], `highlight ${side}`);
  assert.equal(h.block.background, WHITE);
  assert.equal(h.block.shadow, SEGMENT_SHADOW);
  assert.equal(h.block.radius, '10px');
  assert.equal(h.span.background, TRANSPARENT);
  assert.equal(h.span.shadow, 'none');
  assert.equal(h.span.color, 'rgb(0, 93, 83)');
  assert.equal(h.span.weight, '700');
}

describe('layout at each size', () => {
  // Expected boxes follow from the grid columns of each breakpoint: at 1060 wide the form's
  // column is 48% (508.8px), so the picture's is 551.2px; at 840 wide the picture's column is 44%.
  const cases = [
    {
      name: '1060x700', viewport: { width: 1060, height: 700 }, band: false,
      picture: 551.2, form: 400, heading: { size: '31px', top: '42px', bottom: '20px' },
      formPadding: '28px', fieldsetBottom: '24px', remember: '21px',
    },
    {
      name: '840x700', viewport: { width: 840, height: 700 }, band: false,
      picture: 369.6, form: 400, heading: { size: '31px', top: '42px', bottom: '20px' },
      formPadding: '28px', fieldsetBottom: '24px', remember: '21px',
    },
    {
      name: '700x700', viewport: { width: 700, height: 700 }, band: false,
      // The form's column keeps its 410px minimum: 700 - 410 is left for the picture.
      picture: 290, form: 352.6, heading: { size: '31px', top: '42px', bottom: '20px' },
      formPadding: '28px', fieldsetBottom: '24px', remember: '21px',
    },
    {
      name: '660x700', viewport: { width: 660, height: 700 }, band: true,
      form: 400, heading: { size: '27px', top: '20px', bottom: '20px' },
      formPadding: '28px', fieldsetBottom: '24px', remember: '21px',
    },
    {
      name: '420x800', viewport: { width: 420, height: 800 }, band: true,
      form: 365.4, heading: { size: '27px', top: '20px', bottom: '20px' },
      formPadding: '28px', fieldsetBottom: '24px', remember: '21px',
    },
    {
      name: '1060x620', viewport: { width: 1060, height: 620 }, band: false,
      picture: 551.2, form: 400, heading: { size: '27px', top: '14px', bottom: '14px' },
      formPadding: '12px', fieldsetBottom: '16px', remember: '14px',
    },
    {
      name: '600x560', viewport: { width: 600, height: 560 }, band: true,
      form: 400, heading: { size: '27px', top: '14px', bottom: '14px' },
      formPadding: '12px', fieldsetBottom: '16px', remember: '14px',
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const picker = await openPicker(browser, server, { viewport: c.viewport });
      const { page } = picker;
      try {
        await ready(page);
        await shoot(page, `${c.name}-hosted`);
        const b = await boxes(page);
        const width = c.viewport.width;

        near(b.form.width, c.form, 'form width');
        assert.deepEqual(b.formPadding, [c.formPadding, c.formPadding]);
        assert.deepEqual(b.heading, c.heading);
        assert.equal(b.fieldsetBottom, c.fieldsetBottom);
        assert.deepEqual(b.remember, [c.remember, c.remember]);

        if (c.band) {
          // The picture is a band across the top, the form below it, centred.
          near(b.picture.top, 0, 'picture top');
          near(b.picture.left, 0, 'picture left');
          near(b.picture.width, width, 'picture width');
          near(b.picture.height, 0.23 * c.viewport.height, 'picture height (23vh)');
          assert.ok(b.form.top >= b.picture.bottom, 'the form lies below the picture');
          near(b.form.left, width - b.form.right, 'form centred');
          assert.equal(b.focus, '50% 73%');
        } else {
          // The picture fills the left-hand column, the form sits in the right-hand one.
          near(b.picture.left, 0, 'picture left');
          near(b.picture.top, 0, 'picture top');
          near(b.picture.width, c.picture, 'picture width');
          near(b.picture.height, b.main.height, 'picture height');
          assert.ok(b.main.height >= c.viewport.height, 'the page is at least as high as the window');
          assert.ok(b.form.left >= b.picture.right, 'the form is right of the picture');
          near(b.form.left - b.picture.right, width - b.form.right, 'form centred in its column');
          assert.equal(b.focus, '78% 50%');
        }

        let h = await highlight(page);
        assert.equal(h.checked, 'hosted');
        assert.ok(h.segments.hosted.left > h.segments.organization.right - 0.5, 'hosted is the right-hand segment');
        assertSlidingHighlight(h);

        await chooseKind(page, 'organization');
        await settle(page);
        await shoot(page, `${c.name}-organization`);
        h = await highlight(page);
        assert.equal(h.checked, 'organization');
        assertSlidingHighlight(h);
      } finally {
        await picker.context.close();
      }
    });
  }
});

test('switching the kind slides the highlight over 190ms', async () => {
  const picker = await openPicker(browser, server, {});
  const { page } = picker;
  try {
    await ready(page);
    await chooseKind(page, 'organization');
    const moving = await page.evaluate(() => document.getAnimations()
      .filter((a) => a.effect.pseudoElement === '::before' && a.transitionProperty === 'transform')
      .map((a) => ({ duration: a.effect.getTiming().duration, easing: a.effect.getTiming().easing })));
    assert.deepEqual(moving, [{ duration: 190, easing: 'cubic-bezier(0.22, 1, 0.36, 1)' }]);
    await settle(page);
    const h = await highlight(page);
    assertSlidingHighlight(h);
    near(h.block.right, h.segments.organization.right, 'the block ends on the left-hand segment');
  } finally {
    await picker.context.close();
  }
});

test('reduced motion: no sliding block and no animation; the checked segment keeps its own highlight', async () => {
  const picker = await openPicker(browser, server, { reducedMotion: 'reduce', storage: ORGANIZATION_RECORD });
  const { page } = picker;
  try {
    await page.evaluate(() => document.fonts.ready);
    assert.deepEqual(await page.evaluate(() => document.getAnimations().length), 0, 'nothing enters');
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('form')).animationName), 'none');
    for (const kind of ['organization', 'hosted']) {
      if (kind === 'hosted') await chooseKind(page, 'hosted');
      assert.deepEqual(await page.evaluate(() => document.getAnimations().length), 0, 'the choice moves at once');
      await shoot(page, `reduced-motion-${kind}`);
      const h = await highlight(page);
      assert.equal(h.checked, kind);
      assert.equal(h.block, null);
      assert.equal(h.span.background, WHITE);
      assert.equal(h.span.shadow, SEGMENT_SHADOW);
      assert.equal(h.span.color, 'rgb(0, 93, 83)');
      const other = await page.evaluate(() => getComputedStyle(document.querySelector('input[name="kind"]:not(:checked) + span')).backgroundColor);
      assert.equal(other, TRANSPARENT);
    }
  } finally {
    await picker.context.close();
  }
});

describe('busy', () => {
  // What the button shows while a request is in flight.
  function busyLook(page) {
    return page.evaluate(() => {
      const button = document.querySelector('button[type="submit"]');
      const after = getComputedStyle(button, '::after');
      const opacity = (selector) => getComputedStyle(document.querySelector(selector)).opacity;
      return {
        disabled: button.disabled,
        arrow: getComputedStyle(button.querySelector('svg')).display,
        spinner: after.content === 'none' || after.content === 'normal' ? null : {
          width: after.width,
          height: after.height,
          sizing: after.boxSizing,
          border: [after.borderTopWidth, after.borderRightWidth, after.borderTopStyle],
          ring: after.borderRightColor,
          arc: after.borderTopColor,
          radius: after.borderTopLeftRadius,
          animation: [after.animationName, after.animationDuration, after.animationTimingFunction, after.animationIterationCount],
        },
        opacity: {
          button: opacity('button'), fieldset: opacity('fieldset'), origin: opacity('#origin'), remember: opacity('#remember'),
        },
        cursor: getComputedStyle(button).cursor,
        running: document.getAnimations().filter((a) => a.playState === 'running').length,
      };
    });
  }

  const cases = [
    {
      name: 'the spinner turns instead of the arrow',
      options: {},
      spinner: {
        width: '20px', height: '20px', sizing: 'border-box', border: ['2px', '2px', 'solid'],
        ring: 'rgba(255, 255, 255, 0.4)', arc: 'rgb(255, 255, 255)', radius: '50%',
        animation: ['connecting', '0.8s', 'linear', 'infinite'],
      },
      arrow: 'none',
    },
    { name: 'with reduced motion: no spinner, the arrow stays', options: { reducedMotion: 'reduce' }, spinner: null, arrow: 'block' },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const picker = await openPicker(browser, server, { ...c.options, storage: ORGANIZATION_RECORD });
      const { page, bridge } = picker;
      try {
        await ready(page);
        const held = bridge.hold();
        await press(page);
        await bridge.waitForCall(1);
        await settle(page);
        await shoot(page, `busy${c.spinner ? '' : '-reduced-motion'}`);
        const look = await busyLook(page);
        assert.equal(look.disabled, true);
        assert.equal(look.arrow, c.arrow);
        assert.deepEqual(look.spinner, c.spinner);
        assert.deepEqual(look.opacity, { button: '0.65', fieldset: '0.65', origin: '0.65', remember: '0.65' });
        assert.equal(look.cursor, 'default');
        assert.equal(look.running, c.spinner ? 1 : 0);
        held.release(true, 'https://office.example');
        await page.waitForFunction(() => !document.querySelector('button[type="submit"]').disabled);
        await settle(page);
        const idle = await busyLook(page);
        assert.equal(idle.spinner, null);
        assert.notEqual(idle.arrow, 'none');
        assert.deepEqual(idle.opacity, { button: '1', fieldset: '1', origin: '1', remember: '1' });
      } finally {
        await picker.context.close();
      }
    });
  }
});

// The system colours as this browser resolves them, from a probe that opts out of forcing.
async function systemColours(page) {
  const system = await page.evaluate(() => {
    const probe = document.createElement('div');
    probe.style.forcedColorAdjust = 'none';
    probe.style.backgroundColor = 'Highlight';
    probe.style.color = 'HighlightText';
    probe.style.borderColor = 'ButtonText';
    document.body.append(probe);
    const s = getComputedStyle(probe);
    const colours = { highlight: s.backgroundColor, highlightText: s.color, buttonText: s.borderTopColor };
    probe.remove();
    return colours;
  });
  assert.notEqual(system.highlight, system.highlightText);
  return system;
}

// Puts the mouse over `target` and reads the colours of `element` once it shows as hovered.
async function hovered(page, target, element) {
  await page.locator(target).hover();
  await settle(page);
  return page.evaluate(([t, e]) => {
    const s = getComputedStyle(document.querySelector(e));
    return {
      hover: document.querySelector(t).matches(':hover'),
      background: s.backgroundColor,
      border: s.borderTopColor,
      color: s.color,
    };
  }, [target, element]);
}

test('forced colours: the checked segment and the checked box use Highlight, the button has a border', async () => {
  const picker = await openPicker(browser, server, { forcedColors: 'active' });
  const { page } = picker;
  try {
    await ready(page);
    const system = await systemColours(page);

    const look = () => page.evaluate(() => {
      const s = (selector) => getComputedStyle(document.querySelector(selector));
      const checked = s('input[name="kind"]:checked + span');
      const unchecked = s('input[name="kind"]:not(:checked) + span');
      const box = s('#remember');
      const button = s('button[type="submit"]');
      return {
        checked: { background: checked.backgroundColor, color: checked.color, adjust: checked.forcedColorAdjust },
        unchecked: unchecked.backgroundColor,
        box: { background: box.backgroundColor, border: box.borderTopColor, adjust: box.forcedColorAdjust },
        button: [button.borderTopWidth, button.borderTopStyle, button.borderTopColor],
      };
    });

    await shoot(page, 'forced-colours-hosted');
    let seen = await look();
    assert.deepEqual(seen.checked, { background: system.highlight, color: system.highlightText, adjust: 'none' });
    assert.notEqual(seen.unchecked, system.highlight);
    assert.deepEqual(seen.button, ['1px', 'solid', system.buttonText]);

    await chooseKind(page, 'organization');
    await settle(page);
    await shoot(page, 'forced-colours-organization');
    seen = await look();
    assert.deepEqual(seen.checked, { background: system.highlight, color: system.highlightText, adjust: 'none' });
    assert.deepEqual(seen.box, { background: system.highlight, border: system.highlight, adjust: 'none' });
    const h = await highlight(page);
    assert.equal(h.checked, 'organization');
    assert.ok(h.segments.organization.right < h.segments.hosted.left + 0.5, 'organization is the left-hand segment');
  } finally {
    await picker.context.close();
  }
});

test('an invalid address shows the error border and ring until the user types', async () => {
  const picker = await openPicker(browser, server, {});
  const { page } = picker;
  try {
    await ready(page);
    await chooseKind(page, 'organization');
    await page.locator('#origin').fill('http://office.example');
    await press(page);
    await settle(page);
    await shoot(page, 'invalid-address');
    const field = () => page.evaluate(() => {
      const s = getComputedStyle(document.getElementById('origin'));
      const status = getComputedStyle(document.getElementById('status'));
      return { border: s.borderTopColor, outline: s.outlineColor, ring: s.boxShadow, status: status.color };
    });
    assert.deepEqual(await field(), {
      border: 'rgb(159, 56, 34)',
      outline: 'rgb(159, 56, 34)',
      ring: 'rgba(159, 56, 34, 0.07) 0px 0px 0px 4px',
      status: 'rgb(159, 56, 34)',
    });
    await page.keyboard.type('x');
    await settle(page);
    const typed = await field();
    // Focused and valid again: the theme border and ring.
    assert.equal(typed.border, 'rgb(0, 105, 95)');
    assert.equal(typed.ring, 'rgba(0, 105, 95, 0.07) 0px 0px 0px 4px');
    assert.equal(typed.status, 'rgb(75, 97, 94)');
  } finally {
    await picker.context.close();
  }
});

test('an invalid address keeps its error border and ring while hovered', async () => {
  const picker = await openPicker(browser, server, {});
  const { page } = picker;
  try {
    await ready(page);
    await chooseKind(page, 'organization');
    const field = () => page.evaluate(() => {
      const origin = document.getElementById('origin');
      const s = getComputedStyle(origin);
      return {
        hover: origin.matches(':hover'),
        focused: document.activeElement === origin,
        invalid: origin.getAttribute('aria-invalid'),
        border: s.borderTopColor,
        outline: s.outlineColor,
        ring: s.boxShadow,
      };
    });
    const leaveAndHover = async () => {
      await page.locator('h1').click();  // focus leaves the field, nothing else changes
      await page.locator('#origin').hover();
      await settle(page);
      return field();
    };

    // Not marked: hovering gives the hover border.
    await page.locator('#origin').fill('http://office.example');
    const plain = await leaveAndHover();
    assert.deepEqual([plain.hover, plain.focused, plain.invalid], [true, false, null]);
    assert.equal(plain.border, 'rgb(117, 159, 153)');
    assert.equal(plain.ring, 'none');

    // Marked invalid: the error border, outline colour and ring stay while hovered.
    await press(page);
    await page.waitForFunction(() => document.getElementById('origin').getAttribute('aria-invalid') === 'true');
    const marked = await leaveAndHover();
    await shoot(page, 'invalid-address-hovered');
    assert.deepEqual(marked, {
      hover: true,
      focused: false,
      invalid: 'true',
      border: 'rgb(159, 56, 34)',
      outline: 'rgb(159, 56, 34)',
      ring: 'rgba(159, 56, 34, 0.07) 0px 0px 0px 4px',
    });
  } finally {
    await picker.context.close();
  }
});

// What hovering changes and what it leaves: the unchecked segment and box take the hover look,
// the checked ones keep theirs, with colours as the page sets them and with colours forced.
describe('hovering checked and unchecked controls', () => {
  const TEAL = 'rgb(0, 105, 95)';
  const SEGMENT_TEXT = 'rgb(0, 93, 83)';
  const cases = [
    {
      name: 'the unchecked segment takes the hover text colour',
      forced: false, target: 'fieldset label:has(> input:not(:checked))',
      element: 'input[name="kind"]:not(:checked) + span',
      expected: () => ({ color: SEGMENT_TEXT }),
    },
    {
      name: 'the checked segment keeps its colours',
      forced: false, target: 'fieldset label:has(> input:checked)', element: 'input[name="kind"]:checked + span',
      expected: () => ({ color: SEGMENT_TEXT }),
    },
    {
      name: 'the unchecked box takes the theme border',
      forced: false, uncheck: true, target: '.remember', element: '#remember',
      expected: () => ({ border: TEAL, background: WHITE }),
    },
    {
      name: 'the checked box keeps the theme colours',
      forced: false, target: '.remember', element: '#remember',
      expected: () => ({ border: TEAL, background: TEAL, color: WHITE }),
    },
    {
      name: 'forced colours: the checked segment keeps Highlight and HighlightText',
      forced: true, shot: 'forced-colours-hovered-segment',
      target: 'fieldset label:has(> input:checked)', element: 'input[name="kind"]:checked + span',
      expected: (system) => ({ background: system.highlight, border: system.highlight, color: system.highlightText }),
    },
    {
      name: 'forced colours: the checked box keeps Highlight and HighlightText',
      forced: true, shot: 'forced-colours-hovered-box', target: '.remember', element: '#remember',
      expected: (system) => ({ background: system.highlight, border: system.highlight, color: system.highlightText }),
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const picker = await openPicker(browser, server, { forcedColors: c.forced ? 'active' : 'none' });
      const { page } = picker;
      try {
        await ready(page);
        const system = c.forced ? await systemColours(page) : null;
        await chooseKind(page, 'organization');
        if (c.uncheck) await page.locator('#remember').setChecked(false);
        const seen = await hovered(page, c.target, c.element);
        if (c.shot) await shoot(page, c.shot);
        assert.equal(seen.hover, true, `${c.target} is not hovered`);
        const expected = c.expected(system);
        const picked = Object.fromEntries(Object.keys(expected).map((key) => [key, seen[key]]));
        assert.deepEqual(picked, expected);
      } finally {
        await picker.context.close();
      }
    });
  }
});
