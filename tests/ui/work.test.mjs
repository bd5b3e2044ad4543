// The Work tab: status line, the start/pause button, options with their
// guard, the Blender box, the activity log, the footer and the tab bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, withPage, uiState, advance, setState, setAnswer, calls, clearCalls, text, visible, classes,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test('the status dot follows the status word', async () => {
  const looks = [
    ['stopped', []],
    ['starting', ['busy']],
    ['benchmark', ['busy']],
    ['rendering', ['busy']],
    ['uploading', ['busy']],
    ['waiting', ['ok']],
    ['away', ['ok']],
    ['error', ['bad']],
    ['something new', []],
  ];
  await withPage(browser, {}, async (page) => {
    for (const [word, look] of looks) {
      await setState(page, uiState({ status: { state: word, text: `text of ${word}` } }));
      await advance(page, 1000);
      assert.deepEqual(await classes(page, '#dot'), ['dot', ...look], word);
      assert.equal(await text(page, '#statusText'), `text of ${word}`);
    }
    const pulse = await page.locator('#dot').evaluate((el) => {
      el.className = 'dot busy';
      const style = getComputedStyle(el);
      return [style.animationName, style.animationDuration, style.animationIterationCount, style.animationTimingFunction];
    });
    assert.deepEqual(pulse, ['pulse', '1.2s', 'infinite', 'ease-in-out']);
  });
});

test('the start button reads, looks and acts by the worker and the Blender download', async () => {
  const cases = [
    { state: { running: true }, label: 'Pause', disabled: false, cls: ['pause'], sends: 'pause' },
    { state: { running: false }, label: 'Start working', disabled: false, cls: [], sends: 'start' },
    { state: { running: true, blender_download: { busy: true, text: 'Downloading…' } }, label: 'Pause', disabled: false, cls: ['pause'], sends: 'pause' },
    { state: { running: false, blender_download: { busy: true, text: 'Downloading…' } }, label: 'Getting Blender…', disabled: true, cls: [] },
  ];
  await withPage(browser, {}, async (page) => {
    for (const c of cases) {
      await setState(page, uiState(c.state));
      await advance(page, 1000);
      const name = JSON.stringify(c.state);
      assert.equal(await text(page, '#toggle'), c.label, name);
      assert.equal(await page.isDisabled('#toggle'), c.disabled, name);
      assert.deepEqual(await classes(page, '#toggle'), c.cls, name);
      if (c.sends) {
        await clearCalls(page);
        await page.click('#toggle');
        assert.deepEqual((await calls(page)).map((x) => x.name), [c.sends, 'get_state'], name);
      }
    }
  });
});

test('the counters stay empty at zero and show chunks and tokens otherwise', async () => {
  await withPage(browser, {}, async (page) => {
    assert.equal(await text(page, '#done'), '');
    assert.equal(await text(page, '#earned'), '');
    await setState(page, uiState({ status: { chunks_done: 3, tokens: 1.5 } }));
    await advance(page, 1000);
    assert.equal(await text(page, '#done'), '3 chunks rendered');
    assert.equal(await text(page, '#earned'), '+1.50 tokens earned');
  });
});

test('a changed option is saved and a poll does not undo it for 1500 ms', async () => {
  await withPage(browser, {}, async (page) => {
    assert.equal(await page.isChecked('#useGpu'), true);
    await page.click('#useGpu');
    assert.deepEqual((await calls(page, 'save_options')).map((c) => c.args),
      [{ useGpu: false, idleOnly: false, idleMinutes: 5, notify: true }]);

    // The core has not stored it yet: its state still says true.
    await advance(page, 1000);
    assert.equal(await page.isChecked('#useGpu'), false, 'guarded 1000 ms after the change');
    await advance(page, 400);
    assert.equal(await page.isChecked('#useGpu'), false, 'guarded 1400 ms after the change');
    await advance(page, 600);
    assert.equal(await page.isChecked('#useGpu'), true, 'the state wins once the guard has passed');

    await page.click('#notify');
    await page.click('#idleOnly');
    assert.deepEqual((await calls(page, 'save_options')).slice(1).map((c) => c.args), [
      { useGpu: true, idleOnly: false, idleMinutes: 5, notify: false },
      { useGpu: true, idleOnly: true, idleMinutes: 5, notify: false },
    ]);
  });
});

test('the idle minutes sent are the leading whole number of the field, else 5', async () => {
  const cases = [['12', 12], ['240', 240], ['300', 300], ['7.5', 7], ['0', 5], ['', 5], ['-3', 5], ['99999999999', 4294967295]];
  await withPage(browser, {}, async (page) => {
    for (const [typed, sent] of cases) {
      await clearCalls(page);
      await page.fill('#idleMinutes', typed);
      await page.locator('#idleMinutes').blur();
      const saved = await calls(page, 'save_options');
      assert.equal(saved.length, 1, `one save for ${JSON.stringify(typed)}`);
      assert.equal(saved[0].args.idleMinutes, sent, `typed ${JSON.stringify(typed)}`);
      await page.fill('#idleMinutes', '5');
      await page.locator('#idleMinutes').blur();
    }
  });
});

test('polls leave the idle minutes alone while the field has the focus', async () => {
  await withPage(browser, {}, async (page) => {
    await page.focus('#idleMinutes');
    await setState(page, uiState({ idle_minutes: 9, idle_only: true }));
    await advance(page, 3000);
    assert.equal(await page.inputValue('#idleMinutes'), '5');
    assert.equal(await page.isChecked('#idleOnly'), true, 'the other controls still follow');
    await page.locator('#idleMinutes').blur();
    await advance(page, 1000);
    assert.equal(await page.inputValue('#idleMinutes'), '9');
  });
});

test('autostart is switched by its own command; a refusal shows in the status line until the next poll', async () => {
  await withPage(browser, { answers: { set_autostart: { error: 'cannot write ~/.config/autostart' } } }, async (page) => {
    await page.click('#autostart');
    assert.deepEqual((await calls(page, 'set_autostart')).map((c) => c.args), [{ enabled: true }]);
    assert.deepEqual(await calls(page, 'save_options'), []);
    assert.equal(await text(page, '#statusText'), 'cannot write ~/.config/autostart');
    assert.deepEqual(await classes(page, '#dot'), ['dot', 'bad']);
    assert.equal(await page.isChecked('#autostart'), true);

    await advance(page, 1000);
    assert.equal(await text(page, '#statusText'), 'Paused');
    assert.deepEqual(await classes(page, '#dot'), ['dot']);
    assert.equal(await page.isChecked('#autostart'), true, 'still guarded');
    await advance(page, 1000);
    assert.equal(await page.isChecked('#autostart'), false, 'the core reports it off');
  });
});

test('the Blender box shows the path, the probed version and the download', async () => {
  const cases = [
    {
      state: { blender_path: '' },
      path: 'Not on this PC yet. Press Start working and the app downloads it (about 400 MB), or choose the Blender program.',
      get: 'Download Blender', getDisabled: false, found: false, download: null,
    },
    {
      state: { blender_path: '/opt/blender-4.1/blender', status: { blender: 'Blender 4.1.0' } },
      path: '/opt/blender-4.1/blender  (Blender 4.1.0)', get: 'Get the newest', getDisabled: false, found: false, download: null,
    },
    {
      state: { blender_chosen: true, running: true },
      path: '/usr/bin/blender', get: 'Get the newest', getDisabled: true, found: true, foundDisabled: true, chooseDisabled: true, download: null,
    },
    {
      state: { blender_chosen: true, blender_download: { busy: true, text: 'Downloading Blender 4.1.0… 40 %' } },
      path: '/usr/bin/blender', get: 'Get the newest', getDisabled: true, found: true, foundDisabled: false, chooseDisabled: false,
      download: 'Downloading Blender 4.1.0… 40 %',
    },
  ];
  await withPage(browser, {}, async (page) => {
    for (const c of cases) {
      await setState(page, uiState(c.state));
      await advance(page, 1000);
      const name = JSON.stringify(c.state);
      assert.equal(await text(page, '#blenderPath'), c.path, name);
      assert.equal(await text(page, '#getBlender'), c.get, name);
      assert.equal(await page.isDisabled('#getBlender'), c.getDisabled, name);
      assert.equal(await visible(page, '#foundBlender'), c.found, name);
      if (c.found) assert.equal(await page.isDisabled('#foundBlender'), c.foundDisabled, name);
      if (c.chooseDisabled !== undefined) assert.equal(await page.isDisabled('#chooseBlender'), c.chooseDisabled, name);
      assert.equal(await visible(page, '#blenderDownload'), c.download !== null, name);
      if (c.download !== null) assert.equal(await text(page, '#blenderDownload'), c.download, name);
    }
  });
});

test('the Blender buttons send their commands and redraw', async () => {
  await withPage(browser, { state: uiState({ blender_chosen: true }), answers: { choose_blender: [{ value: null }, { error: 'That is not a Blender program.' }] } }, async (page) => {
    for (const [button, command] of [['#getBlender', 'get_blender'], ['#foundBlender', 'use_found_blender'], ['#chooseBlender', 'choose_blender']]) {
      await clearCalls(page);
      await page.click(button);
      assert.deepEqual((await calls(page)).map((c) => c.name), [command, 'get_state'], button);
    }
    await clearCalls(page);
    await page.click('#chooseBlender');
    assert.deepEqual((await calls(page)).map((c) => c.name), ['choose_blender']);
    assert.equal(await text(page, '#statusText'), 'That is not a Blender program.');
    assert.deepEqual(await classes(page, '#dot'), ['dot', 'bad']);
  });
});

test('the speed line shows a measured score with its device, else the first-time note', async () => {
  const firstTime = "The first time you start, the app measures this computer's speed (about a minute).";
  const cases = [
    [{ score: 1.25, device: 'NVIDIA GeForce RTX 3060' }, "Speed score 1.25 (NVIDIA GeForce RTX 3060). It's measured once and sets how many tokens a minute of rendering earns."],
    [{ score: 2, device: '' }, "Speed score 2 (CPU). It's measured once and sets how many tokens a minute of rendering earns."],
    [{ score: 0, device: 'CPU' }, firstTime],
    [{ score: null }, firstTime],
  ];
  await withPage(browser, {}, async (page) => {
    for (const [state, expected] of cases) {
      await setState(page, uiState(state));
      await advance(page, 1000);
      assert.equal(await text(page, '#speed'), expected, JSON.stringify(state));
    }
  });
});

test('the activity log keeps following its end, unless the user scrolled up', async () => {
  const lines = Array.from({ length: 60 }, (_, i) => `line ${i}`);
  await withPage(browser, { state: uiState({ log: lines }) }, async (page) => {
    const log = page.locator('#log');
    assert.equal(await log.textContent(), lines.join('\n'));
    const atEnd = () => log.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 4);
    assert.equal(await atEnd(), true);

    await setState(page, uiState({ log: [...lines, 'line 60', 'Job 12\n  with a break'] }));
    await advance(page, 1000);
    assert.equal(await atEnd(), true);
    assert.match(await log.textContent(), /line 60\nJob 12\n {2}with a break$/);

    await log.evaluate((el) => { el.scrollTop = 0; });
    await setState(page, uiState({ log: [...lines, 'line 60', 'line 61', 'line 62'] }));
    await advance(page, 1000);
    assert.equal(await log.evaluate((el) => el.scrollTop), 0);
    assert.match(await log.textContent(), /line 62$/);

    const selectable = await log.evaluate((el) => getComputedStyle(el).userSelect);
    assert.equal(selectable, 'text');
  });
});

test('the footer shows the version with the update note and opens the website', async () => {
  await withPage(browser, { state: uiState({ update: 'Version 0.3.1 is ready' }) }, async (page) => {
    assert.equal(await text(page, '#version'), 'v0.3.0 · Version 0.3.1 is ready');
    await setState(page, uiState());
    await advance(page, 1000);
    assert.equal(await text(page, '#version'), 'v0.3.0');

    const before = page.url();
    await page.click('footer a[data-site]');
    assert.deepEqual((await calls(page, 'open_site')).map((c) => c.args), [{ page: '' }]);
    assert.equal(page.url(), before, 'the link does not navigate');

    await clearCalls(page);
    await page.click('#logout');
    assert.deepEqual((await calls(page)).map((c) => c.name), ['logout', 'get_state']);
  });
});

test('the tabs switch views and the chosen tab survives a log-out', async () => {
  await withPage(browser, {}, async (page) => {
    await page.click('#tabs [data-tab="submit"]');
    assert.equal(await visible(page, '#submitView'), true);
    assert.equal(await visible(page, '#main'), false);
    assert.deepEqual(await classes(page, '#tabs [data-tab="submit"]'), ['tab', 'active']);
    assert.deepEqual(await classes(page, '#tabs [data-tab="work"]'), ['tab']);

    await setState(page, uiState({ logged_in: false, email: '' }));
    await advance(page, 1000);
    assert.equal(await visible(page, '#login'), true);
    assert.equal(await visible(page, '#submitView'), false);
    assert.equal(await visible(page, '#tabs'), false);

    await setState(page, uiState());
    await advance(page, 1000);
    assert.equal(await visible(page, '#submitView'), true);
    assert.equal(await visible(page, '#main'), false);

    await page.click('#tabs [data-tab="work"]');
    assert.equal(await visible(page, '#main'), true);
    assert.equal(await visible(page, '#submitView'), false);
  });
});

test('a refused state poll keeps what is shown', async () => {
  await withPage(browser, { state: uiState({ status: { state: 'rendering', text: 'Rendering job 4' } }) }, async (page) => {
    await setAnswer(page, 'get_state', { error: 'busy' });
    await advance(page, 3000);
    assert.equal(await text(page, '#statusText'), 'Rendering job 4');
    assert.equal(await visible(page, '#main'), true);
  });
});
