// The My jobs tab fed with what the real commands answered against the
// development pool (tests/ui/fixtures/*.json, written and kept current by
// tests/unit/record_jobs_fixtures_test.cpp): the shapes the core really
// sends, its filtering, its data addresses, nulls and rejection texts, as the
// user sees them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  launchBrowser, withPage, advance, setAnswer, calls, clearCalls, text, visible, classes,
} from './harness.mjs';

const fixtures = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures');
const load = async (name) => JSON.parse(await readFile(path.join(fixtures, name), 'utf8'));

let browser;
let recorded;
before(async () => {
  recorded = {
    myJobs: await load('my_jobs.json'),
    detail: await load('job_detail.json'),
    preview: await load('job_preview.json'),
  };
  browser = await launchBrowser();
});
after(async () => { await browser.close(); });

// The recorded pool's jobs carry the server's time: the page's own clock
// (2024-03-14 12:00 UTC in the harness) is the same moment.
function recordedAnswers() {
  return { my_jobs: recorded.myJobs.logged_in };
}

async function openJobsTab(page) {
  await page.click('#tabs [data-tab="jobs"]');
  assert.equal(await visible(page, '#jobsView'), true);
}

async function rows(page) {
  return page.locator('#jobList > button.jobrow').evaluateAll((list) => list.map((row) => ({
    name: row.querySelector('.name').textContent,
    badge: row.querySelector('.badge').textContent,
    badgeClass: row.querySelector('.badge').className,
    bar: row.querySelector('.bar.thin > div').style.width,
    line: row.querySelector('.muted').textContent,
  })));
}

// Opens the row of job `id` with the recorded detail and image of that job.
async function openRecordedJob(page, id) {
  await setAnswer(page, 'job_detail', recorded.detail[String(id)]);
  if (recorded.preview[String(id)]) await setAnswer(page, 'job_preview', recorded.preview[String(id)]);
  await openJobsTab(page);
  const names = await page.locator('#jobList .jobrow .name').allTextContents();
  const index = names.findIndex((name) => name.startsWith(`#${id}  `));
  assert.notEqual(index, -1, `job ${id} is not listed: ${names}`);
  await page.click(`#jobList .jobrow >> nth=${index}`);
  assert.equal(await visible(page, '#jobDetail'), true);
}

async function stats(page) {
  return page.locator('#jdStats .stat').evaluateAll((boxes) => boxes.map((b) => `${b.children[0].textContent} ${b.children[1].textContent}`));
}

async function machines(page) {
  return page.locator('#jdMachines .machine').evaluateAll((blocks) => blocks.map((m) => ({
    name: m.querySelector('.mname').textContent,
    now: m.querySelector('.now').textContent,
    nums: [...m.querySelectorAll('.nums > div')].map((d) => `${d.children[0].textContent} ${d.children[1].textContent}`),
  })));
}

test('the list holds only the user\'s own jobs, in the pool\'s order, with their figures', async () => {
  await withPage(browser, { answers: recordedAnswers() }, async (page) => {
    await openJobsTab(page);
    assert.deepEqual(await rows(page), [
      { name: '#7  Spring', badge: 'rendering', badgeClass: 'badge running', bar: '25%', line: '#7 · animation · 2/5 chunks · 25% · 12.50 tokens' },
      { name: '#8  Poster', badge: 'done', badgeClass: 'badge done', bar: '100%', line: '#8 · still, 3×2 tiles · 6/6 chunks · 100% · 3.00 tokens' },
      { name: '#9  Broken', badge: 'failed', badgeClass: 'badge failed', bar: '0%', line: '#9 · animation · 0/1 chunks · 0% · files deleted' },
      // Just submitted: the pool's own record of a new job, without progress yet.
      { name: '#101  Meadow', badge: 'waiting', badgeClass: 'badge queued', bar: '0%', line: '#101 · animation · 0/2 chunks · 0%' },
    ]);
    assert.equal(await visible(page, '#jobListEmpty'), false);
    assert.equal(await visible(page, '#jobListError'), false);
  });
});

test('a running animation shows its progress, figures, machines and its latest image', async () => {
  await withPage(browser, { answers: recordedAnswers() }, async (page) => {
    await openRecordedJob(page, 7);
    assert.equal(await text(page, '#jdName'), 'Spring');
    assert.equal(await text(page, '#jdStatus'), 'rendering');
    assert.equal(await text(page, '#jdWhat'), 'Job #7 · animation, frames 1–40 every 3 · saved in Blender 3.4.1');
    // Chunks of 1–10, 13–22, 25–34 count 4 frames each at step 3, 37–40 two, 40 one.
    assert.equal(await text(page, '#jdProgress'), '8 of 15 frames done (25%)');
    assert.equal(await text(page, '#jdFiles'), '3 frames checked on another machine, all matched · 1 being checked');
    assert.deepEqual(await stats(page), [
      '1 h 0 min running for',
      '~1 min 45 s time left',
      '12.50 tokens spent',
      '15.0 s per frame (average)',
      '1 machine working',
      '2 min 0 s render time, all machines',
    ]);
    const squares = await page.locator('#jdMap > div').evaluateAll((list) => list.map((d) => d.className));
    assert.deepEqual(squares, ['c done', 'c done', 'c leased', 'c queued', 'c failed']);
    assert.deepEqual(await machines(page), [
      { name: 'beta', now: '● Rendering frames 25–34 for 2 min 5 s', nums: ['4 frames done', '27% of the job', '20.0 s per frame', '4.00 tokens paid'] },
      { name: 'alpha', now: 'Between chunks', nums: ['4 frames done', '27% of the job', '10.0 s per frame', '2.00 tokens paid'] },
      { name: 'gamma', now: '', nums: ['0 frames done', '0% of the job', '– per frame', '2 failed tries'] },
    ]);
    assert.equal(await visible(page, '#jdCancel'), true);
    assert.equal(await visible(page, '#jdDownload'), false);

    // The recorded data address is a real image that the page's policy lets through.
    assert.deepEqual((await calls(page, 'job_preview')).map((c) => c.args), [{ id: 7 }]);
    assert.equal(await visible(page, '#jdPreviewBox'), true);
    assert.equal(await page.locator('#jdPreview').getAttribute('src'), recorded.preview['7'].value);
    const size = await page.locator('#jdPreview').evaluate(async (image) => {
      await image.decode();
      return [image.naturalWidth, image.naturalHeight];
    });
    assert.deepEqual(size, [32, 18]);
    assert.equal(await text(page, '#jdPreviewCaption'), 'Job #7 · frame 10');
  });
});

test('a finished still whose image is not a PNG shows no image but offers the download', async () => {
  await withPage(browser, { answers: recordedAnswers() }, async (page) => {
    await openRecordedJob(page, 8);
    assert.equal(await text(page, '#jdWhat'), 'Job #8 · one still (frame 5), split into 3×2 tiles');
    assert.equal(await text(page, '#jdProgress'), '6 of 6 tiles done (100%)');
    assert.equal(await text(page, '#jdFiles'),
      'The pool deletes the files in 2 days: right after you download them here, or 7 days after the job ended.');
    assert.deepEqual((await stats(page)).slice(0, 2), ['6 min 40 s total time', '11:00 finished at']);
    assert.equal(await classes(page, '#jdMap').then((c) => c.join(' ')), 'map grid');
    assert.equal(await page.locator('#jdMap > div').count(), 6);
    assert.equal(await text(page, '#jdDownload'), 'Download image');
    assert.equal(await visible(page, '#jdDownload'), true);
    assert.equal(await visible(page, '#jdCancel'), false);

    assert.deepEqual(recorded.preview['8'], { value: null });
    assert.deepEqual((await calls(page, 'job_preview')).map((c) => c.args), [{ id: 8 }]);
    assert.equal(await visible(page, '#jdPreviewBox'), false);
    assert.equal(await page.locator('#jdPreview').getAttribute('src'), null);
  });
});

test('a job just submitted draws before any chunk exists and asks for no image', async () => {
  await withPage(browser, { answers: recordedAnswers() }, async (page) => {
    await openRecordedJob(page, 101);
    assert.equal(await text(page, '#jdName'), 'Meadow');
    assert.equal(await text(page, '#jdStatus'), 'waiting');
    assert.equal(await text(page, '#jdWhat'), 'Job #101 · animation, frames 1–20');
    assert.equal(await text(page, '#jdProgress'), '0 of 0 frames done (0%)');
    assert.deepEqual(await stats(page), [
      'not started running for',
      '– time left',
      '0.00 tokens spent',
      '– per frame (average)',
      '0 machines working',
      '– render time, all machines',
    ]);
    assert.equal(await page.locator('#jdMap > div').count(), 0);
    assert.equal(await text(page, '#jdMachines'), 'No machine has picked up this job yet.');
    assert.equal(await visible(page, '#jdCancel'), true);
    assert.equal(await visible(page, '#jdDelete'), true);
    assert.deepEqual(await calls(page, 'job_preview'), []);
  });
});

test('a failed job whose files are gone offers nothing, and the pool\'s refusal shows as it came', async () => {
  await withPage(browser, { answers: recordedAnswers() }, async (page) => {
    await openRecordedJob(page, 9);
    assert.equal(await text(page, '#jdStatus'), 'failed');
    assert.equal(await visible(page, '#jdError'), true);
    assert.equal(await text(page, '#jdError'), 'Every machine failed to render this job.');
    assert.equal(await text(page, '#jdFiles'), 'The files were deleted on the pool 3/14/2024, 11:55:00 AM.');
    for (const button of ['#jdDownload', '#jdCancel', '#jdRetry', '#jdDelete']) {
      assert.equal(await visible(page, button), false, button);
    }
    assert.deepEqual(await machines(page), [
      { name: 'delta', now: '', nums: ['0 frames done', '0% of the job', '– per frame', '3 failed tries'] },
    ]);

    // The pool has forgotten the job by the next poll: its text, unchanged,
    // and the last drawing stays.
    await setAnswer(page, 'job_detail', recorded.detail['99']);
    await clearCalls(page);
    await advance(page, 2000);
    assert.deepEqual((await calls(page, 'job_detail')).map((c) => c.args), [{ id: 9 }]);
    assert.equal(await text(page, '#jdMsg'), 'Job not found (HTTP 404)');
    assert.equal(await text(page, '#jdName'), 'Broken');
  });
});

test('after a log-out elsewhere the list keeps its rows and shows the core\'s text', async () => {
  await withPage(browser, { answers: recordedAnswers() }, async (page) => {
    await openJobsTab(page);
    assert.equal(await page.locator('#jobList .jobrow').count(), 4);
    await setAnswer(page, 'my_jobs', recorded.myJobs.logged_out);
    await advance(page, 3000);
    assert.equal(await visible(page, '#jobListError'), true);
    assert.equal(await text(page, '#jobListError'), 'Not logged in.');
    assert.equal(await page.locator('#jobList .jobrow').count(), 4);
  });
});
