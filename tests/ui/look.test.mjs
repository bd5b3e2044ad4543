// The fixed parts of the look: the colour tables of the status dot, badges
// and chunk squares, the hidden rule and the logo, read back from the
// browser's computed styles.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage, uiState } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

function rgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
}

const bg = '#14161a', line = '#2c3038', text = '#e6e8eb', dim = '#9097a1', accent = '#e87d0d';
const ok = '#3fb27f', bad = '#e5534b', lease = '#4c8bf5', panel = '#1d2026';

// Builds an element with the given classes inside a parent of the given
// classes and reads the named computed style properties.
async function styleOf(page, parentClass, className, props) {
  return page.evaluate(([p, c, names]) => {
    const parent = document.createElement('div');
    parent.className = p;
    const el = document.createElement('div');
    el.className = c;
    parent.append(el);
    document.querySelector('#main').append(parent);
    const style = getComputedStyle(el);
    const values = names.map((n) => style.getPropertyValue(n));
    parent.remove();
    return values;
  }, [parentClass, className, props]);
}

test('status dot, badges and chunk squares take the colours of their tables', async () => {
  const cases = [
    ['', 'dot', ['background-color', 'width', 'height'], [rgb(dim), '10px', '10px']],
    ['', 'dot ok', ['background-color', 'animation-name'], [rgb(ok), 'none']],
    ['', 'dot busy', ['background-color', 'animation-name'], [rgb(accent), 'pulse']],
    ['', 'dot bad', ['background-color', 'animation-name'], [rgb(bad), 'none']],
    ['', 'badge', ['background-color', 'color', 'font-size', 'text-transform'], [rgb(line), rgb(dim), '11px', 'uppercase']],
    ['', 'badge running', ['background-color', 'color'], [rgb('#1e3557'), rgb('#8fb6ff')]],
    ['', 'badge done', ['background-color', 'color'], [rgb('#173a2b'), rgb('#6fd8a6')]],
    ['', 'badge failed', ['background-color', 'color'], [rgb('#4a1f1d'), rgb('#ff9b94')]],
    ['', 'badge cancelled', ['background-color', 'color'], [rgb('#4a1f1d'), rgb('#ff9b94')]],
    ['', 'badge queued', ['background-color', 'color'], [rgb(line), rgb(dim)]],
    ['map', 'c queued', ['background-color', 'width', 'height'], [rgb(line), '14px', '14px']],
    ['map', 'c paused', ['background-color'], [rgb(line)]],
    ['map', 'c leased', ['background-color', 'animation-name', 'animation-duration'], [rgb(lease), 'pulse', '1.2s']],
    ['map', 'c done', ['background-color'], [rgb(ok)]],
    ['map', 'c failed', ['background-color'], [rgb(bad)]],
    ['map', 'c done sel', ['outline-width', 'outline-style', 'outline-color'], ['2px', 'solid', rgb(text)]],
    ['muted legend', 'c done', ['width', 'height'], ['10px', '10px']],
    ['', 'muted', ['color', 'font-size'], [rgb(dim), '12px']],
    ['', 'warn', ['color', 'font-size'], [rgb('#f0b429'), '12.5px']],
    ['', 'error', ['color'], [rgb(bad)]],
    ['', 'tokens', ['color', 'font-weight'], [rgb(accent), '600']],
    ['bar', '', ['background-color'], [rgb(accent)]],
  ];
  await withPage(browser, {}, async (page) => {
    for (const [parent, cls, props, expected] of cases) {
      assert.deepEqual(await styleOf(page, parent, cls, props), expected, `${parent} > ${cls}`);
    }
  });
});

test('the page is dark and a hidden element stays hidden under any layout rule', async () => {
  await withPage(browser, { state: uiState() }, async (page) => {
    const looks = await page.evaluate(() => {
      const body = getComputedStyle(document.body);
      const root = getComputedStyle(document.documentElement);
      const section = getComputedStyle(document.querySelector('#main section'));
      const active = getComputedStyle(document.querySelector('#tabs .tab.active'));
      return {
        scheme: root.colorScheme,
        body: [body.backgroundColor, body.color, body.fontSize],
        section: [section.backgroundColor, section.borderTopColor, section.borderTopLeftRadius, section.padding],
        active: [active.backgroundColor, active.color],
        stillOptions: getComputedStyle(document.querySelector('#stillOptions')).display,
        missingButtons: getComputedStyle(document.querySelector('#missingButtons')).display,
      };
    });
    assert.deepEqual(looks, {
      scheme: 'dark',
      body: [rgb(bg), rgb(text), '14px'],
      section: [rgb(panel), rgb(line), '8px', '14px'],
      active: [rgb(panel), rgb(text)],
      stillOptions: 'none',
      missingButtons: 'none',
    });
  });
});

test('the logo loads from the page\'s own origin and the log-in box is narrow', async () => {
  await withPage(browser, { state: uiState({ logged_in: false, email: '' }) }, async (page) => {
    const logo = await page.locator('header img').evaluate((img) => ({
      loaded: img.complete && img.naturalWidth === 128, width: img.width, height: img.height, alt: img.getAttribute('alt'),
    }));
    assert.deepEqual(logo, { loaded: true, width: 22, height: 22, alt: '' });
    const login = await page.locator('#login').evaluate((el) => el.getBoundingClientRect().width);
    assert.ok(login <= 380, `log-in box is ${login} px wide`);
  });
});
