// Log-in, sign-up with its wait for the e-mail confirmation, and the header.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, withPage, uiState, advance, setState, setAnswer, calls, clearCalls, release, text, visible,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const loggedOut = uiState({ logged_in: false, email: '', name: '' });

test('log-in sends the fields as typed, clears the password and shows the tabs', async () => {
  await withPage(browser, { state: loggedOut, answers: { account: { value: { balance: 7.5 } } } }, async (page) => {
    assert.equal(await visible(page, '#login'), true);
    assert.equal(await visible(page, '#tabs'), false);
    assert.equal(await visible(page, '#main'), false);
    assert.equal(await page.inputValue('#server'), 'https://pool.example.test');
    assert.equal(await text(page, '#who'), '');

    await page.fill('#email', 'ada@example.test');
    await page.fill('#password', ' pass word ');
    await setState(page, uiState());
    await page.click('#loginForm button[type="submit"]');

    assert.deepEqual((await calls(page, 'login')).map((c) => c.args),
      [{ server: 'https://pool.example.test', email: 'ada@example.test', password: ' pass word ' }]);
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await visible(page, '#login'), false);
    assert.equal(await visible(page, '#tabs'), true);
    assert.equal(await visible(page, '#main'), true);
    assert.equal(await text(page, '#balance'), '7.50 tokens');
    const names = (await calls(page)).map((c) => c.name);
    assert.ok(names.lastIndexOf('account') > names.lastIndexOf('login'), 'the balance is fetched after the log-in');
  });
});

test('a refused log-in shows the text unchanged and gives the button back', async () => {
  await withPage(browser, { state: loggedOut, answers: { login: { hold: true } } }, async (page) => {
    await page.fill('#email', 'ada@example.test');
    await page.fill('#password', 'wrong');
    const button = page.locator('#loginForm button[type="submit"]');
    await button.click();
    assert.equal(await button.isDisabled(), true);
    assert.equal(await visible(page, '#loginError'), false);

    await release(page, 'login', { error: 'Wrong e-mail or password.' });
    assert.equal(await visible(page, '#loginError'), true);
    assert.equal(await text(page, '#loginError'), 'Wrong e-mail or password.');
    assert.equal(await button.isDisabled(), false);
    assert.equal(await page.inputValue('#password'), 'wrong');
    assert.equal(await visible(page, '#login'), true);

    // The next attempt hides the old error while it runs.
    await setAnswer(page, 'login', { hold: true });
    await button.click();
    assert.equal(await visible(page, '#loginError'), false);
  });
});

test('the browser checks the fields before anything is sent', async () => {
  await withPage(browser, { state: loggedOut }, async (page) => {
    await page.fill('#email', 'not an address');
    await page.fill('#password', 'x');
    await page.click('#loginForm button[type="submit"]');
    assert.deepEqual(await calls(page, 'login'), []);

    // A bad server address unfolds the field so the refusal can be seen.
    assert.equal(await visible(page, '#server'), false);
    await page.fill('#email', 'ada@example.test');
    await page.locator('#server').evaluate((el) => { el.value = 'not a url'; });
    await page.click('#loginForm button[type="submit"]');
    assert.deepEqual(await calls(page, 'login'), []);
    assert.equal(await visible(page, '#server'), true);
  });
});

test('the server field is filled from the state only while it is empty', async () => {
  await withPage(browser, { state: loggedOut }, async (page) => {
    await page.click('#login summary');
    await page.fill('#server', 'https://my.pool.test');
    await setState(page, { ...loggedOut, server: 'https://other.test' });
    await advance(page, 2000);
    assert.equal(await page.inputValue('#server'), 'https://my.pool.test');

    await page.fill('#server', '');
    await advance(page, 1000);
    assert.equal(await page.inputValue('#server'), 'https://other.test');
  });
});

async function signUp(page) {
  if (!(await visible(page, '#signupForm'))) await page.click('#showSignup');
  await page.fill('#suName', '  Bob  ');
  await page.fill('#suEmail', ' bob@example.test ');
  await page.fill('#suPassword', 'secret123');
  await page.click('#signupForm button[type="submit"]');
}

test('sign-up switches to the waiting view and logs in by itself once confirmed', async () => {
  const answers = {
    login: [
      { error: 'Please Confirm Your Email first.' },
      { error: 'The pool is down for maintenance' },
      { value: null },
    ],
  };
  await withPage(browser, { state: loggedOut, answers }, async (page) => {
    await page.click('#showSignup');
    assert.equal(await text(page, '#loginTitle'), 'Create an account');
    assert.equal(await visible(page, '#signupForm'), true);
    assert.equal(await visible(page, '#loginForm'), false);

    await signUp(page);
    assert.deepEqual((await calls(page, 'signup')).map((c) => c.args),
      [{ server: 'https://pool.example.test', email: 'bob@example.test', name: 'Bob', password: 'secret123' }]);
    assert.equal(await visible(page, '#signupWait'), true);
    assert.equal(await visible(page, '#signupForm'), false);
    assert.equal(await text(page, '#loginTitle'), 'Create an account');
    assert.equal(await text(page, '#suSentTo'), 'bob@example.test');
    assert.equal(await page.inputValue('#email'), 'bob@example.test');
    assert.equal(await page.inputValue('#suPassword'), '');

    await advance(page, 4999);
    assert.deepEqual(await calls(page, 'login'), []);
    await advance(page, 1);
    assert.deepEqual((await calls(page, 'login')).map((c) => c.args),
      [{ server: 'https://pool.example.test', email: 'bob@example.test', password: 'secret123' }]);
    assert.equal(await text(page, '#suWaiting'), 'Waiting for you to confirm…', 'not confirmed yet is not news');

    await advance(page, 5000);
    assert.equal(await text(page, '#suWaiting'), 'The pool is down for maintenance');

    await setState(page, uiState({ email: 'bob@example.test', name: 'Bob' }));
    await advance(page, 5000);
    assert.equal((await calls(page, 'login')).length, 3);
    assert.equal(await visible(page, '#tabs'), true);
    assert.equal(await text(page, '#who'), 'Bob');
    assert.equal(await text(page, '#loginTitle'), 'Log in');

    await clearCalls(page);
    await advance(page, 15000);
    assert.deepEqual(await calls(page, 'login'), [], 'the confirmation poll stopped');
  });
});

test('Back during the wait stops the polling', async () => {
  await withPage(browser, { state: loggedOut, answers: { login: { error: 'confirm your email' } } }, async (page) => {
    await signUp(page);
    await advance(page, 5000);
    assert.equal((await calls(page, 'login')).length, 1);
    await page.click('#suCancel');
    assert.equal(await visible(page, '#loginForm'), true);
    assert.equal(await visible(page, '#signupWait'), false);
    assert.equal(await text(page, '#loginTitle'), 'Log in');
    await advance(page, 20000);
    assert.equal((await calls(page, 'login')).length, 1);
  });
});

test('a refused sign-up stays on the form with the text shown', async () => {
  await withPage(browser, { state: loggedOut, answers: { signup: { error: 'That e-mail already has an account.' } } }, async (page) => {
    await signUp(page);
    assert.equal(await visible(page, '#signupForm'), true);
    assert.equal(await text(page, '#signupError'), 'That e-mail already has an account.');
    assert.equal(await visible(page, '#signupError'), true);
    assert.equal(await page.locator('#signupForm button[type="submit"]').isDisabled(), false);
    await advance(page, 10000);
    assert.deepEqual(await calls(page, 'login'), []);
    await page.click('#showLogin');
    assert.equal(await visible(page, '#loginForm'), true);
  });
});

test('the header shows the name, else the e-mail, and the balance polled every 15 s', async () => {
  const answers = { account: [{ value: { balance: 1 } }, { error: 'offline' }, { value: { balance: 2.345 } }] };
  await withPage(browser, { state: uiState({ name: '' }), answers }, async (page) => {
    assert.equal(await text(page, '#who'), 'ada@example.test');
    assert.equal(await text(page, '#balance'), '1.00 tokens');
    await advance(page, 15000);
    assert.equal(await text(page, '#balance'), '1.00 tokens', 'a refused fetch keeps the last balance');
    await advance(page, 15000);
    assert.equal(await text(page, '#balance'), '2.35 tokens');
    assert.equal((await calls(page, 'account')).length, 3);

    await setState(page, loggedOut);
    await advance(page, 1000);
    assert.equal(await text(page, '#balance'), '');
    assert.equal(await text(page, '#who'), '');
    await advance(page, 15000);
    assert.equal((await calls(page, 'account')).length, 3, 'no balance while logged out');
  });
});
