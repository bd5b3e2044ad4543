// Texts from the core, the pool, job records and file names are shown as
// plain text: markup in any of them stays visible characters.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage, uiState, setAnswer, text } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const EVIL = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
const T = Date.UTC(2024, 2, 14, 12, 0, 0) / 1000;

async function elementCounts(page) {
  return page.evaluate(() => ({
    img: document.querySelectorAll('img').length,
    b: document.querySelectorAll('b').length,
    pwned: window.__pwned === 1,
  }));
}

test('state texts, log lines and missing file names are shown as text', async () => {
  const state = uiState({
    name: EVIL,
    status: { state: 'error', text: EVIL, blender: EVIL },
    log: [EVIL, `  ${EVIL}`],
    blender_path: `/opt/${EVIL}/blender`,
    device: EVIL,
    score: 3,
    update: EVIL,
    version: EVIL,
    blender_download: { busy: true, text: EVIL },
    submit: { state: 'missing', text: EVIL, missing: [EVIL, `//tex/${EVIL}.png`] },
  });
  await withPage(browser, { state, answers: { account: { value: { balance: 1 } } } }, async (page) => {
    const before = await elementCounts(page);
    assert.deepEqual(before, { img: 2, b: 1, pwned: false }, 'only the logo, the preview image and the e-mail in the sign-up note');
    assert.equal(await text(page, '#who'), EVIL);
    assert.equal(await text(page, '#statusText'), EVIL);
    assert.equal(await text(page, '#log'), `${EVIL}\n  ${EVIL}`);
    assert.equal(await text(page, '#blenderPath'), `/opt/${EVIL}/blender  (${EVIL})`);
    assert.equal(await text(page, '#blenderDownload'), EVIL);
    assert.equal(await text(page, '#version'), `v${EVIL} · ${EVIL}`);
    assert.match(await text(page, '#speed'), /^Speed score 3 \(<img src=x/);
    assert.equal(await text(page, '#submitText'), EVIL);
    assert.deepEqual(await page.locator('#missingList li').allTextContents(), [EVIL, `//tex/${EVIL}.png`]);
  });
});

test('error texts of refused commands are shown as text', async () => {
  const answers = {
    login: { error: EVIL },
    signup: { error: EVIL },
  };
  await withPage(browser, { state: uiState({ logged_in: false, email: '' }), answers }, async (page) => {
    await page.fill('#email', 'a@b.test');
    await page.fill('#password', 'x');
    await page.click('#loginForm button[type="submit"]');
    assert.equal(await text(page, '#loginError'), EVIL);
    await page.click('#showSignup');
    await page.fill('#suName', 'n');
    await page.fill('#suEmail', 'a@b.test');
    await page.fill('#suPassword', '12345678');
    await page.click('#signupForm button[type="submit"]');
    assert.equal(await text(page, '#signupError'), EVIL);
    assert.deepEqual(await elementCounts(page), { img: 2, b: 1, pwned: false });
  });
});

test('job records are shown as text in the list and the detail', async () => {
  const job = {
    id: 5, name: EVIL, status: 'running', mode: 'frames', progress: 0.5, now: T, chunks_total: 2,
    warning: EVIL, waiting: EVIL, error: EVIL, blend_version: EVIL, preview: `${EVIL}.png`,
    failures: [{ node_id: 9, node: EVIL, node_owner: EVIL, n: 1 }],
    chunk_list: [
      { id: 1, status: 'done', frame_start: 1, frame_end: 1, node: EVIL, node_id: 1, node_owner: EVIL, node_gpu: EVIL, render_seconds: 3, tokens: 1, leased_at: T - 100 },
      { id: 2, status: 'failed', frame_start: 2, frame_end: 2, node: EVIL, node_id: 1, error: EVIL },
    ],
  };
  const answers = {
    my_jobs: { value: [job] },
    job_detail: { value: job },
    job_preview: { value: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=' },
    job_download: { value: { saved: `/home/${EVIL}`, deleted: false } },
  };
  await withPage(browser, { answers }, async (page) => {
    await page.click('#tabs [data-tab="jobs"]');
    assert.equal(await text(page, '#jobList .name'), `#5  ${EVIL}`);
    await page.click('#jobList .jobrow');
    assert.equal(await text(page, '#jdName'), EVIL);
    assert.equal(await text(page, '#jdWarning'), `⚠ ${EVIL}`);
    assert.equal(await text(page, '#jdWaiting'), `Waiting: ${EVIL}`);
    assert.equal(await text(page, '#jdError'), EVIL);
    assert.match(await text(page, '#jdWhat'), /saved in Blender <img src=x/);
    await page.click('#jdMap .c >> nth=1');
    assert.equal(await text(page, '#jdChunkInfo'), `frame 2: failed on ${EVIL} — ${EVIL}`);
    assert.equal(await page.getAttribute('#jdMap .c >> nth=0', 'title'), `frame 1: done (${EVIL})`);
    assert.match(await text(page, '#jdMachines'), /<img src=x/);

    await setAnswer(page, 'job_detail', { value: { ...job, status: 'done' } });
    await page.click('#backToJobs');
    await page.click('#jobList .jobrow');
    await page.click('#jdDownload');
    assert.equal(await text(page, '#jdMsg'), `Saved to /home/${EVIL}.`);
    assert.deepEqual(await elementCounts(page), { img: 2, b: 1, pwned: false });
  });
});
