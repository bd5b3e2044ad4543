// The My jobs tab: the list, one job's figures, its chunk map, machines,
// latest image and actions, all computed in the page from recorded records.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, withPage, uiState, advance, setAnswer, calls, clearCalls, release, text, visible, classes,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// The pages' clock starts at 2024-03-14 12:00:00 UTC; job times are relative to it.
const T = Date.UTC(2024, 2, 14, 12, 0, 0) / 1000;
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

// An animation of frames 1 to 40, every third frame: the probe and two chunks
// are done, one renders on beta, one waits and one failed.
function animationJob(overrides = {}) {
  return {
    id: 7, name: 'Spring', status: 'running', mode: 'frames',
    frame_start: 1, frame_end: 40, frame_step: 3, blend_version: '3.4.1',
    progress: 0.25, cost: 12.5, now: T, preview: 'frame_0010.png',
    checks: { passed: 3, pending: 1 },
    failures: [{ node_id: 3, node: 'gamma', node_owner: 'cy', n: 2 }],
    chunk_list: [
      { id: 100, kind: 'probe', status: 'done', node: 'alpha', node_id: 1, node_owner: 'ada', node_gpu: 'RTX 3060', leased_at: T - 3600, render_seconds: 2, tokens: 0.1 },
      { id: 101, status: 'done', frame_start: 1, frame_end: 10, node: 'alpha', node_id: 1, node_owner: 'ada', node_gpu: 'RTX 3060', leased_at: T - 3000, render_seconds: 40, tokens: 2 },
      { id: 102, status: 'done', frame_start: 13, frame_end: 22, node: 'beta', node_id: 2, node_owner: 'bob', leased_at: T - 2900, render_seconds: 80, tokens: 4 },
      { id: 103, status: 'leased', frame_start: 25, frame_end: 34, node: 'beta', node_id: 2, node_owner: 'bob', leased_at: T - 125 },
      { id: 104, status: 'queued', frame_start: 37, frame_end: 40 },
      { id: 105, status: 'failed', frame_start: 40, frame_end: 40, error: 'Blender crashed' },
    ],
    ...overrides,
  };
}

// A finished still of 3 by 2 tiles.
function tilesJob(overrides = {}) {
  return {
    id: 8, name: 'Poster', status: 'done', mode: 'tiles', tiles_x: 3, tiles_y: 2, frame_start: 5,
    progress: 1, cost: 3, now: T, finished: T - 3600, preview: 'tile_0005.png',
    delete_at: T + 50 * 3600,
    chunk_list: Array.from({ length: 6 }, (_, i) => ({
      id: 200 + i, status: 'done', tile: i, node: 'alpha', node_id: 1, leased_at: T - 4000 + i * 10, render_seconds: 30, tokens: 0.5,
    })),
    ...overrides,
  };
}

async function openJobsTab(page) {
  await page.click('#tabs [data-tab="jobs"]');
  assert.equal(await visible(page, '#jobsView'), true);
}

async function openDetail(page, job) {
  await setAnswer(page, 'job_detail', { value: job });
  await setAnswer(page, 'my_jobs', { value: [job] });
  await openJobsTab(page);
  await page.click('#jobList .jobrow');
  assert.equal(await visible(page, '#jobDetail'), true);
}

async function stats(page) {
  return page.locator('#jdStats .stat').evaluateAll((boxes) => boxes.map((b) => [b.children[0].textContent, b.children[1].textContent]));
}

async function machines(page) {
  return page.locator('#jdMachines .machine').evaluateAll((blocks) => blocks.map((m) => ({
    top: m.querySelector('.top').textContent,
    now: m.querySelector('.now').textContent,
    nowClass: m.querySelector('.now').className,
    nums: [...m.querySelectorAll('.nums > div')].map((d) => `${d.children[0].textContent} ${d.children[1].textContent}`),
    bar: m.querySelector('.bar > div')?.style.width ?? null,
  })));
}

test('the list shows one row per job with its figures and opens a job', async () => {
  const jobs = [
    { id: 7, name: 'Spring', status: 'running', progress: 0.254, mode: 'frames', chunks: { done: 2 }, chunks_total: 5, cost: 12.5, warning: 'sky.hdr is missing' },
    { id: 8, name: 'Poster', status: 'done', progress: 1, mode: 'tiles', tiles_x: 3, tiles_y: 2, chunks_total: 6, cost: 0, files_deleted: T - 60 },
    { id: 9, name: 'Odd', status: 'paused', progress: 0, chunks_total: 0 },
  ];
  await withPage(browser, { answers: { my_jobs: { value: jobs }, job_detail: { value: animationJob() } } }, async (page) => {
    await openJobsTab(page);
    assert.deepEqual(await calls(page, 'my_jobs'), [{ name: 'my_jobs', args: {} }]);
    const rows = await page.locator('#jobList > button.jobrow').evaluateAll((list) => list.map((row) => ({
      name: row.querySelector('.name').textContent,
      badge: row.querySelector('.badge').textContent,
      badgeClass: row.querySelector('.badge').className,
      bar: row.querySelector('.bar.thin > div').style.width,
      line: row.querySelector('.muted').textContent,
    })));
    assert.deepEqual(rows, [
      { name: '#7  Spring', badge: 'rendering', badgeClass: 'badge running', bar: '25%', line: '#7 · animation · 2/5 chunks · 25% · 12.50 tokens · ⚠ missing files' },
      { name: '#8  Poster', badge: 'done', badgeClass: 'badge done', bar: '100%', line: '#8 · still, 3×2 tiles · 0/6 chunks · 100% · files deleted' },
      { name: '#9  Odd', badge: 'paused', badgeClass: 'badge paused', bar: '0%', line: '#9 · animation · 0/0 chunks · 0%' },
    ]);
    assert.equal(await visible(page, '#jobListEmpty'), false);

    await page.click('#jobList .jobrow >> nth=0');
    assert.equal(await visible(page, '#jobListBox'), false);
    assert.deepEqual((await calls(page, 'job_detail')).map((c) => c.args), [{ id: 7 }]);

    await clearCalls(page);
    await page.click('#backToJobs');
    assert.equal(await visible(page, '#jobListBox'), true);
    assert.equal(await visible(page, '#jobDetail'), false);
    assert.equal((await calls(page, 'my_jobs')).length, 1);
  });
});

test('an empty list says so; a refused one keeps the rows and shows the text', async () => {
  const one = [{ id: 1, name: 'A', status: 'queued', progress: 0, chunks_total: 1 }];
  const answers = { my_jobs: [{ value: [] }, { value: one }, { error: 'The pool is not reachable.' }, { value: one }] };
  await withPage(browser, { answers }, async (page) => {
    await openJobsTab(page);
    assert.equal(await visible(page, '#jobListEmpty'), true);
    assert.equal(await text(page, '#jobListEmpty'), 'No jobs yet. Send one from the Submit tab.');
    await advance(page, 3000);
    assert.equal(await visible(page, '#jobListEmpty'), false);
    assert.equal(await page.locator('#jobList .jobrow').count(), 1);
    await advance(page, 3000);
    assert.equal(await text(page, '#jobListError'), 'The pool is not reachable.');
    assert.equal(await visible(page, '#jobListError'), true);
    assert.equal(await page.locator('#jobList .jobrow').count(), 1);
    await advance(page, 3000);
    assert.equal(await visible(page, '#jobListError'), false);
  });
});

test('nothing of My jobs is fetched while another tab is open; the open job replaces the list poll', async () => {
  await withPage(browser, { answers: { my_jobs: { value: [animationJob()] }, job_detail: { value: animationJob() } } }, async (page) => {
    await advance(page, 9000);
    assert.deepEqual(await calls(page, 'my_jobs'), []);
    await openJobsTab(page);
    await advance(page, 6000);
    assert.equal((await calls(page, 'my_jobs')).length, 3, 'on choosing the tab, then every 3000 ms');

    await page.click('#jobList .jobrow');
    await clearCalls(page);
    await advance(page, 6000);
    assert.deepEqual(await calls(page, 'my_jobs'), []);
    assert.equal((await calls(page, 'job_detail')).length, 3, 'every 2000 ms');

    await page.click('#tabs [data-tab="work"]');
    await clearCalls(page);
    await advance(page, 6000);
    assert.deepEqual((await calls(page)).filter((c) => c.name !== 'get_state'), []);
  });
});

test('one job: description, progress, notices, checks and the six figures', async () => {
  const job = animationJob({ warning: 'sky.hdr is missing', waiting: 'no machine with enough memory' });
  await withPage(browser, {}, async (page) => {
    await openDetail(page, job);
    assert.equal(await text(page, '#jdName'), 'Spring');
    assert.equal(await text(page, '#jdStatus'), 'rendering');
    assert.deepEqual(await classes(page, '#jdStatus'), ['badge', 'running']);
    assert.equal(await text(page, '#jdWhat'), 'Job #7 · animation, frames 1–40 every 3 · saved in Blender 3.4.1');
    // Units: 1-10 and 13-22 and 25-34 every 3 are 4 frames each, 37-40 is 2, 40 alone is 1.
    assert.equal(await text(page, '#jdProgress'), '8 of 15 frames done (25%)');
    assert.equal(await page.locator('#jdBar').evaluate((el) => el.style.width), '25%');
    assert.equal(await text(page, '#jdWarning'), '⚠ sky.hdr is missing');
    assert.equal(await text(page, '#jdWaiting'), 'Waiting: no machine with enough memory');
    assert.equal(await visible(page, '#jdError'), false);
    assert.equal(await text(page, '#jdFiles'), '3 frames checked on another machine, all matched · 1 being checked');
    assert.deepEqual(await stats(page), [
      ['1 h 0 min', 'running for'],
      ['~1 min 45 s', 'time left'],
      ['12.50', 'tokens spent'],
      ['15.0 s', 'per frame (average)'],
      ['1', 'machine working'],
      ['2 min 0 s', 'render time, all machines'],
    ]);
  });
});

test('a finished still in tiles: description, clock time, grid and download', async () => {
  await withPage(browser, {}, async (page) => {
    await openDetail(page, tilesJob());
    assert.equal(await text(page, '#jdWhat'), 'Job #8 · one still (frame 5), split into 3×2 tiles');
    assert.equal(await text(page, '#jdProgress'), '6 of 6 tiles done (100%)');
    assert.deepEqual(await stats(page), [
      ['6 min 40 s', 'total time'],
      ['11:00', 'finished at'],
      ['3.00', 'tokens spent'],
      ['30.0 s', 'per tile (average)'],
      ['0', 'machines working'],
      ['3 min 0 s', 'render time, all machines'],
    ]);
    assert.equal(await text(page, '#jdFiles'),
      'The pool deletes the files in 2 days: right after you download them here, or 7 days after the job ended.');
    assert.deepEqual(await classes(page, '#jdMap'), ['map', 'grid']);
    const grid = await page.locator('#jdMap').evaluate((el) => ({
      columns: getComputedStyle(el).gridTemplateColumns.split(' ').length,
      inline: el.style.gridTemplateColumns,
      ratio: el.firstElementChild.style.aspectRatio,
    }));
    assert.deepEqual(grid, { columns: 3, inline: 'repeat(3, minmax(14px, 1fr))', ratio: '16 / 9' });
    assert.equal(await page.getAttribute('#jdMap .c >> nth=3', 'title'), 'tile 4: done (alpha)');
    assert.equal(await text(page, '#jdDownload'), 'Download image');
    assert.equal(await visible(page, '#jdDownload'), true);
    assert.equal(await visible(page, '#jdCancel'), false);
  });
});

test('a job with only its probe is still reading the scene', async () => {
  const job = {
    id: 3, name: 'New', status: 'queued', mode: 'frames', progress: 0, now: T,
    chunk_list: [{ id: 1, kind: 'probe', status: 'queued' }],
  };
  await withPage(browser, {}, async (page) => {
    await openDetail(page, job);
    assert.equal(await text(page, '#jdWhat'), 'Job #3 · animation');
    assert.equal(await text(page, '#jdProgress'), "Reading the scene's frame range…");
    assert.equal(await page.locator('#jdMap .c').count(), 0);
    assert.deepEqual(await stats(page), [
      ['not started', 'running for'],
      ['–', 'time left'],
      ['0.00', 'tokens spent'],
      ['–', 'per frame (average)'],
      ['0', 'machines working'],
      ['–', 'render time, all machines'],
    ]);
    assert.equal(await text(page, '#jdMachines'), 'No machine has picked up this job yet.');
    assert.equal(await text(page, '#jdChunkInfo'), 'Click a square for details.');
    assert.deepEqual(await calls(page, 'job_preview'), [], 'no image before a chunk is done');
  });
});

test('time left is only given while the job runs or waits', async () => {
  const cases = [
    [{ status: 'queued' }, ['~1 min 45 s', 'time left']],
    [{ status: 'failed' }, ['–', 'time left']],
    [{ status: 'cancelled', finished: T - 7200 + 60 }, ['10:01', 'stopped at']],
  ];
  await withPage(browser, {}, async (page) => {
    await openDetail(page, animationJob());
    for (const [change, expected] of cases) {
      await setAnswer(page, 'job_detail', { value: animationJob(change) });
      await advance(page, 2000);
      assert.deepEqual((await stats(page))[1], expected, JSON.stringify(change));
    }
  });
});

test('the chunk map: one square per chunk, tooltips, and details of the selected one', async () => {
  await withPage(browser, {}, async (page) => {
    await openDetail(page, animationJob());
    const squares = await page.locator('#jdMap > *').evaluateAll((list) => list.map((s) => [s.className, s.title]));
    assert.deepEqual(squares, [
      ['c done', 'frames 1–10: done (alpha)'],
      ['c done', 'frames 13–22: done (beta)'],
      ['c leased', 'frames 25–34: leased (beta)'],
      ['c queued', 'frames 37–40: queued'],
      ['c failed', 'frame 40: failed'],
    ]);
    assert.deepEqual(await classes(page, '#jdMap'), ['map']);

    const details = [
      [0, 'frames 1–10: done on alpha (ada) took 40.0 s, 2.00 tokens'],
      [2, 'frames 25–34: leased on beta (bob) for 2 min 5 s'],
      [3, 'frames 37–40: waiting'],
      [4, 'frame 40: failed — Blender crashed'],
    ];
    for (const [index, expected] of details) {
      await page.click(`#jdMap > .c >> nth=${index}`);
      assert.equal(await text(page, '#jdChunkInfo'), expected);
      assert.equal((await classes(page, `#jdMap > .c >> nth=${index}`)).includes('sel'), true);
      assert.equal(await page.locator('#jdMap > .sel').count(), 1);
    }

    // The selection survives a poll, and goes when its chunk is no longer listed.
    await advance(page, 2000);
    assert.equal(await text(page, '#jdChunkInfo'), 'frame 40: failed — Blender crashed');
    const job = animationJob();
    job.chunk_list = job.chunk_list.filter((c) => c.id !== 105);
    await setAnswer(page, 'job_detail', { value: job });
    await advance(page, 2000);
    assert.equal(await text(page, '#jdChunkInfo'), 'Click a square for details.');
  });
});

test('machines: current one first, then by frames done, with their figures', async () => {
  await withPage(browser, {}, async (page) => {
    await openDetail(page, animationJob());
    assert.deepEqual(await machines(page), [
      {
        top: 'betabob', now: '● Rendering frames 25–34 for 2 min 5 s', nowClass: 'now active',
        nums: ['4 frames done', '27% of the job', '20.0 s per frame', '4.00 tokens paid'], bar: '50%',
      },
      {
        top: 'alphaada · RTX 3060', now: 'Between chunks', nowClass: 'now muted',
        nums: ['4 frames done', '27% of the job', '10.0 s per frame', '2.00 tokens paid'], bar: '100%',
      },
      {
        top: 'gammacy', now: '', nowClass: 'now muted',
        nums: ['0 frames done', '0% of the job', '– per frame', '2 failed tries'], bar: null,
      },
    ]);

    // Once the job has finished nobody is "between chunks".
    await setAnswer(page, 'job_detail', { value: animationJob({ status: 'done', finished: T, chunk_list: animationJob().chunk_list.filter((c) => c.status !== 'leased') }) });
    await advance(page, 2000);
    const after = await machines(page);
    assert.deepEqual(after.map((m) => [m.top, m.now]), [['alphaada · RTX 3060', ''], ['betabob', ''], ['gammacy', '']]);
  });
});

test('the latest image is fetched once per finished chunk and captioned from its name', async () => {
  const answers = { job_preview: [{ value: PNG }, { error: 'gone' }, { value: PNG }] };
  await withPage(browser, { answers }, async (page) => {
    await openDetail(page, animationJob());
    assert.deepEqual((await calls(page, 'job_preview')).map((c) => c.args), [{ id: 7 }]);
    assert.equal(await visible(page, '#jdPreviewBox'), true);
    assert.equal(await page.getAttribute('#jdPreview', 'src'), PNG);
    assert.equal(await text(page, '#jdPreviewCaption'), 'Job #7 · frame 10');

    await advance(page, 4000);
    assert.equal((await calls(page, 'job_preview')).length, 1, 'same number of done chunks: no new fetch');

    const moreDone = animationJob({ preview: 'frame_0025.png' });
    moreDone.chunk_list[3] = { ...moreDone.chunk_list[3], status: 'done', render_seconds: 30 };
    await setAnswer(page, 'job_detail', { value: moreDone });
    await advance(page, 2000);
    assert.equal((await calls(page, 'job_preview')).length, 2);
    assert.equal(await page.getAttribute('#jdPreview', 'src'), PNG, 'a refused fetch keeps the image');
    assert.equal(await text(page, '#jdPreviewCaption'), 'Job #7 · frame 10');
  });
});

test('an answer for a job that is no longer open is dropped', async () => {
  await withPage(browser, { answers: { my_jobs: { value: [animationJob()] }, job_detail: { hold: true } } }, async (page) => {
    await openJobsTab(page);
    await page.click('#jobList .jobrow');
    await page.click('#backToJobs');
    await release(page, 'job_detail', { value: animationJob() });
    assert.equal(await text(page, '#jdName'), '');
    assert.equal(await visible(page, '#jobDetail'), false);
    assert.deepEqual(await calls(page, 'job_preview'), []);
  });
});

test('the buttons offered follow the status and whether the files are kept', async () => {
  const cases = [
    [{ status: 'queued' }, { download: false, cancel: true, retry: false, remove: true }],
    [{ status: 'running' }, { download: false, cancel: true, retry: false, remove: true }],
    [{ status: 'done' }, { download: true, cancel: false, retry: false, remove: true }],
    [{ status: 'done', files_deleted: T - 10 }, { download: false, cancel: false, retry: false, remove: false }],
    [{ status: 'failed' }, { download: false, cancel: false, retry: true, remove: true }],
    [{ status: 'cancelled' }, { download: false, cancel: false, retry: true, remove: true }],
    [{ status: 'cancelled', files_deleted: T - 10 }, { download: false, cancel: false, retry: false, remove: false }],
  ];
  await withPage(browser, {}, async (page) => {
    await openDetail(page, animationJob());
    for (const [change, shown] of cases) {
      await setAnswer(page, 'job_detail', { value: animationJob(change) });
      await advance(page, 2000);
      const actual = {
        download: await visible(page, '#jdDownload'),
        cancel: await visible(page, '#jdCancel'),
        retry: await visible(page, '#jdRetry'),
        remove: await visible(page, '#jdDelete'),
      };
      assert.deepEqual(actual, shown, JSON.stringify(change));
    }
    assert.equal(await text(page, '#jdDownload'), 'Download frames');
  });
});

for (const [button, question, label, action, status] of [
  ['#jdCancel', 'Really cancel?', 'Cancel job', 'cancel', 'running'],
  ['#jdDelete', 'Really delete?', 'Delete files', 'delete', 'done'],
]) {
  test(`"${label}" asks in the button and acts only on a second click within 4 s`, async () => {
    await withPage(browser, { answers: { job_action: [{ value: null }, { error: 'The pool said no.' }] } }, async (page) => {
      await openDetail(page, animationJob({ status }));
      await page.click(button);
      assert.equal(await text(page, button), question);
      await advance(page, 2000);
      assert.equal(await text(page, button), question, 'a poll keeps the question');
      await advance(page, 2001);
      assert.equal(await text(page, button), label);
      await page.click(button);
      assert.equal(await text(page, button), question);
      assert.deepEqual(await calls(page, 'job_action'), [], 'two clicks far apart send nothing');

      await clearCalls(page);
      await page.click(button);
      assert.equal(await text(page, button), label);
      assert.deepEqual((await calls(page)).map((c) => [c.name, c.args]), [['job_action', { id: 7, action }], ['job_detail', { id: 7 }]]);

      await page.click(button);
      await page.click(button);
      assert.equal(await text(page, '#jdMsg'), 'The pool said no.');
    });
  });
}

test('Retry acts on one click', async () => {
  await withPage(browser, {}, async (page) => {
    await openDetail(page, animationJob({ status: 'failed' }));
    await clearCalls(page);
    await page.click('#jdRetry');
    assert.deepEqual((await calls(page)).map((c) => [c.name, c.args]), [['job_action', { id: 7, action: 'retry' }], ['job_detail', { id: 7 }]]);
  });
});

test('a question left open on one job does not carry over to the next', async () => {
  const answers = { my_jobs: { value: [animationJob(), animationJob({ id: 9 })] }, job_detail: { value: animationJob() } };
  await withPage(browser, { answers }, async (page) => {
    await openJobsTab(page);
    await page.click('#jobList .jobrow >> nth=0');
    await page.click('#jdCancel');
    await page.click('#backToJobs');
    await setAnswer(page, 'job_detail', { value: animationJob({ id: 9 }) });
    await page.click('#jobList .jobrow >> nth=1');
    assert.equal(await text(page, '#jdCancel'), 'Cancel job');
    await page.click('#jdCancel');
    assert.deepEqual(await calls(page, 'job_action'), []);
  });
});

test('Download reports where the files went, a cancelled dialog or the refusal', async () => {
  const cases = [
    [{ value: { saved: '/home/ada/Renders/Spring', deleted: true } }, 'Saved to /home/ada/Renders/Spring. The pool deleted its copy, so keep this one.'],
    [{ value: { saved: '/home/ada/Renders/Spring (1)', deleted: false } }, 'Saved to /home/ada/Renders/Spring (1).'],
    [{ value: null }, ''],
    [{ error: 'Not enough free space in /home/ada' }, 'Not enough free space in /home/ada'],
  ];
  await withPage(browser, { answers: { job_download: { hold: true } } }, async (page) => {
    await openDetail(page, animationJob({ status: 'done' }));
    for (const [outcome, message] of cases) {
      await page.click('#jdDownload');
      assert.equal(await page.isDisabled('#jdDownload'), true);
      assert.equal(await text(page, '#jdMsg'), 'Downloading… (the first download of an animation is packed on the server first)');
      await release(page, 'job_download', outcome);
      assert.equal(await text(page, '#jdMsg'), message);
      assert.equal(await page.isDisabled('#jdDownload'), false);
    }
    assert.deepEqual((await calls(page, 'job_download')).map((c) => c.args), Array(4).fill({ id: 7 }));
  });
});

// Pure figures with many cases, run in the page's own script.
test('durations, units, labels, captions and the file and check texts', async () => {
  await withPage(browser, {}, async (page) => {
    const results = await page.evaluate(() => {
      const frames = { mode: 'frames', frame_step: 3 };
      return {
        durations: [undefined, null, NaN, Infinity, -5, 0, 0.4, 59.5, 60, 61, 3599, 3600, 3661, 90000].map(duration),
        units: [
          units({ frame_start: 1, frame_end: 10 }, frames),
          units({ frame_start: 1, frame_end: 10 }, { mode: 'frames' }),
          units({ frame_start: 1, frame_end: 10 }, { mode: 'frames', frame_step: 0 }),
          units({ frame_start: 5, frame_end: 5 }, frames),
          units({ frame_start: 1, frame_end: 10 }, { mode: 'tiles' }),
        ],
        labels: [
          chunkLabel({ kind: 'probe', frame_start: 1, frame_end: 9 }, frames),
          chunkLabel({ tile: 0 }, { mode: 'tiles' }),
          chunkLabel({ frame_start: 3, frame_end: 3 }, frames),
          chunkLabel({ frame_start: 3, frame_end: 9 }, frames),
        ],
        captions: [
          previewName({ preview: 'frame_0012.png', mode: 'frames' }),
          previewName({ preview: 'tile_0003.png', mode: 'tiles', status: 'running' }),
          previewName({ preview: 'tile_0003.png', mode: 'tiles', status: 'done' }),
          previewName({ preview: 'frame_0012.png', mode: 'tiles', status: 'done' }),
          previewName({ preview: 'render.exr', mode: 'frames' }),
          previewName({ mode: 'frames' }),
        ],
        files: [
          filesText({ kept: true, delete_at: 1 }, 0),
          filesText({}, 0),
          filesText({ delete_at: 1800 }, 0),
          filesText({ delete_at: 100 }, 200),
          filesText({ delete_at: 5 * 3600 + 1000 }, 0),
          filesText({ delete_at: 47.4 * 3600 }, 0),
          filesText({ delete_at: 50 * 3600 }, 0),
          filesText({ files_deleted: Date.UTC(2024, 2, 10, 9, 30) / 1000 }, 0),
        ],
        checks: [
          checksText(undefined),
          checksText({ passed: 1, failed: 0 }),
          checksText({ passed: 2, failed: 1 }),
          checksText({ pending: 4 }),
          checksText({ passed: 5, pending: 2, failed: 3 }),
        ],
      };
    });
    assert.deepEqual(results.durations,
      ['–', '–', '–', '–', '0 s', '0 s', '0 s', '1 min 0 s', '1 min 0 s', '1 min 1 s', '59 min 59 s', '1 h 0 min', '1 h 1 min', '25 h 0 min']);
    assert.deepEqual(results.units, [4, 10, 10, 1, 1]);
    assert.deepEqual(results.labels, ["reading the scene's settings", 'tile 1', 'frame 3', 'frames 3–9']);
    assert.deepEqual(results.captions, ['frame 12', 'tile 4', 'the finished image', 'frame 12', 'newest image', 'newest image']);
    const tail = ': right after you download them here, or 7 days after the job ended.';
    assert.deepEqual(results.files, [
      'Kept in your cloud save until you delete it.',
      '',
      'The pool deletes the files within the hour' + tail,
      'The pool deletes the files within the hour' + tail,
      'The pool deletes the files in 5 h' + tail,
      'The pool deletes the files in 47 h' + tail,
      'The pool deletes the files in 2 days' + tail,
      'The files were deleted on the pool 3/10/2024, 9:30:00 AM.',
    ]);
    const mismatch = " didn't match a check: their tokens went back to you and their frames were rendered again";
    assert.deepEqual(results.checks, [
      '',
      '1 frame checked on another machine, all matched',
      "2 frames checked on another machine · 1 machine's renders" + mismatch,
      '4 being checked',
      "5 frames checked on another machine · 2 being checked · 3 machines' renders" + mismatch,
    ]);
  });
});
