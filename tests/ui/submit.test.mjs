// The Submit tab: choosing a scene, the request object, and the submitter's
// stages as the core reports them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, withPage, uiState, advance, setState, setAnswer, calls, release, text, visible, classes,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function openSubmitTab(page) {
  await page.click('#tabs [data-tab="submit"]');
  assert.equal(await visible(page, '#submitView'), true);
}

function submitting(submit) {
  return uiState({ submit });
}

test('without a scene the Submit button only asks for one', async () => {
  await withPage(browser, {}, async (page) => {
    await openSubmitTab(page);
    assert.equal(await text(page, '#scenePath'), 'No scene chosen yet.');
    await page.click('#submitButton');
    assert.equal(await text(page, '#scenePath'), 'Choose a .blend file first.');
    assert.deepEqual(await calls(page, 'submit_start'), []);
  });
});

test('the request carries the chosen scene and the fields, in order, with blanks as null', async () => {
  const answers = { choose_scene: [{ value: '/home/ada/Shots/spring.blend' }, { value: null }] };
  await withPage(browser, { answers }, async (page) => {
    await openSubmitTab(page);
    await page.click('#chooseScene');
    assert.equal(await text(page, '#scenePath'), '/home/ada/Shots/spring.blend');
    assert.deepEqual(await classes(page, '#scenePath'), ['path']);

    // A cancelled dialog keeps the scene.
    await page.click('#chooseScene');
    assert.equal(await text(page, '#scenePath'), '/home/ada/Shots/spring.blend');

    await page.fill('#jobName', ' Spring ');
    await page.fill('#frames', '1-250');
    await page.fill('#chunk', ' ');
    await page.click('#submitButton');

    await page.check('input[name="kind"][value="still"]');
    assert.equal(await visible(page, '#framesOptions'), false);
    assert.equal(await visible(page, '#stillOptions'), true);
    assert.equal(await page.inputValue('#tiles'), '4x4');
    await page.fill('#stillFrame', '12');
    await page.fill('#tiles', '3x2');
    await page.click('#submitButton');

    await page.check('input[name="kind"][value="frames"]');
    assert.equal(await visible(page, '#framesOptions'), true);
    assert.equal(await visible(page, '#stillOptions'), false);
    await page.fill('#chunk', '10');
    await page.click('#submitButton');

    const sent = (await calls(page, 'submit_start')).map((c) => JSON.stringify(c.args));
    assert.deepEqual(sent, [
      '{"request":{"path":"/home/ada/Shots/spring.blend","name":" Spring ","still":false,"frames":"1-250","chunk":null,"frame":null,"tiles":"4x4"}}',
      '{"request":{"path":"/home/ada/Shots/spring.blend","name":" Spring ","still":true,"frames":"1-250","chunk":null,"frame":12,"tiles":"3x2"}}',
      '{"request":{"path":"/home/ada/Shots/spring.blend","name":" Spring ","still":false,"frames":"1-250","chunk":10,"frame":12,"tiles":"3x2"}}',
    ]);
    const names = (await calls(page)).map((c) => c.name);
    assert.equal(names.at(-1), 'get_state', 'the page redraws after sending');
  });
});

test('a refused submission is drawn as an error until the core state replaces it', async () => {
  const answers = {
    choose_scene: { value: '/tmp/a.blend' },
    submit_start: { error: 'a submission is already running' },
  };
  await withPage(browser, { answers }, async (page) => {
    await openSubmitTab(page);
    await page.click('#chooseScene');
    await setAnswer(page, 'get_state', { hold: true });
    await page.click('#submitButton');
    assert.equal(await visible(page, '#submitStatus'), true);
    assert.equal(await text(page, '#submitText'), 'a submission is already running');
    assert.deepEqual(await classes(page, '#submitText'), ['error']);
    assert.equal(await page.locator('#missingList li').count(), 0);

    await release(page, 'get_state', { value: submitting({ state: 'uploading', text: 'Uploading 3 files…', progress: 0.5 }) });
    assert.equal(await text(page, '#submitText'), 'Uploading 3 files…');
    assert.deepEqual(await classes(page, '#submitText'), []);
  });
});

test('each stage shows its part of the progress section', async () => {
  const stages = [
    { submit: { state: '' }, section: false, busy: false },
    { submit: { state: 'collecting', text: 'Collecting what the scene uses…' }, section: true, busy: true, buttons: false, bar: false, done: false },
    { submit: { state: 'missing', text: '2 files are missing', missing: ['//tex/wood.png', '/mnt/old/sky.hdr'] }, section: true, busy: true, buttons: true, bar: false, done: false, list: ['//tex/wood.png', '/mnt/old/sky.hdr'] },
    { submit: { state: 'uploading', text: 'Uploading', progress: 0.426 }, section: true, busy: true, buttons: false, bar: '43%', done: false },
    { submit: { state: 'done', text: 'Job #42 created', job_id: 42 }, section: true, busy: false, buttons: false, bar: false, done: true },
    { submit: { state: 'idle', text: 'Not submitted.' }, section: true, busy: false, buttons: false, bar: false, done: false },
    { submit: { state: 'error', text: 'Blender failed' }, section: true, busy: false, buttons: false, bar: false, done: false, error: true },
  ];
  await withPage(browser, {}, async (page) => {
    await openSubmitTab(page);
    for (const s of stages) {
      const name = s.submit.state || '(none)';
      await setState(page, submitting(s.submit));
      await advance(page, 1000);
      assert.equal(await visible(page, '#submitStatus'), s.section, name);
      assert.equal(await page.isDisabled('#submitButton'), s.busy, name);
      assert.equal(await page.isDisabled('#chooseScene'), s.busy, name);
      if (!s.section) continue;
      assert.equal(await text(page, '#submitText'), s.submit.text, name);
      assert.equal((await classes(page, '#submitText')).includes('error'), s.error === true, name);
      assert.equal(await visible(page, '#missingButtons'), s.buttons, name);
      assert.equal(await visible(page, '#uploadBar'), s.bar !== false, name);
      if (s.bar) assert.equal(await page.locator('#uploadBar > div').evaluate((el) => el.style.width), s.bar, name);
      assert.equal(await visible(page, '#submitDone'), s.done, name);
      assert.deepEqual(await page.locator('#missingList li').allTextContents(), s.list || [], name);
    }
  });
});

test('the missing-files buttons answer the question', async () => {
  const state = submitting({ state: 'missing', text: '1 file is missing', missing: ['//a.png'] });
  await withPage(browser, { state }, async (page) => {
    await openSubmitTab(page);
    await page.click('#sendAnyway');
    await page.click('#dontSend');
    assert.deepEqual((await calls(page, 'submit_decide')).map((c) => c.args), [{ go: true }, { go: false }]);
  });
});

test('"Follow it in My jobs" opens the submitted job', async () => {
  const state = submitting({ state: 'done', text: 'Job #42 created', job_id: 42 });
  await withPage(browser, { state, answers: { my_jobs: { value: [] }, job_detail: { value: { id: 42, name: 'Spring', status: 'queued', chunk_list: [] } } } }, async (page) => {
    await openSubmitTab(page);
    const before = page.url();
    await page.click('#followJob');
    assert.equal(page.url(), before);
    assert.deepEqual(await classes(page, '#tabs [data-tab="jobs"]'), ['tab', 'active']);
    assert.equal(await visible(page, '#jobsView'), true);
    assert.equal(await visible(page, '#jobDetail'), true);
    assert.equal(await visible(page, '#jobListBox'), false);
    assert.deepEqual((await calls(page, 'job_detail')).map((c) => c.args), [{ id: 42 }]);
    assert.equal(await text(page, '#jdName'), 'Spring');
  });
});

test('without a job id "Follow it in My jobs" only opens the list', async () => {
  const state = submitting({ state: 'done', text: 'done', job_id: 0 });
  await withPage(browser, { state, answers: { my_jobs: { value: [] } } }, async (page) => {
    await openSubmitTab(page);
    await page.click('#followJob');
    assert.equal(await visible(page, '#jobListBox'), true);
    assert.deepEqual(await calls(page, 'job_detail'), []);
    assert.equal((await calls(page, 'my_jobs')).length, 1);
  });
});
