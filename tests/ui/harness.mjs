// Shared set-up of the page tests: Debian's chromium through playwright-core,
// the ui/ folder served from a private origin with the program's content
// security policy, and a stand-in for the shell's command channel that records
// every command and answers what the test chooses.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(process.env.CORVANE_SOURCE_DIR || path.join(here, '..', '..'), 'ui');

export const ORIGIN = 'http://app.corvane.test';
export const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
};

export async function launchBrowser() {
  const args = [
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--no-first-run',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: '/usr/bin/chromium', args });
}

// The state record a logged-in user's first poll returns; tests change the
// entries they care about.
export function uiState(overrides = {}) {
  const base = {
    logged_in: true,
    server: 'https://pool.example.test',
    email: 'ada@example.test',
    name: 'Ada',
    running: false,
    status: { state: 'stopped', text: 'Paused', blender: '', chunks_done: 0, tokens: 0.0 },
    log: [],
    blender_path: '/usr/bin/blender',
    blender_chosen: false,
    use_gpu: true,
    idle_only: false,
    idle_minutes: 5,
    score: null,
    device: '',
    submit: { state: '', text: '', missing: [], progress: 0.0, job_id: null },
    version: '0.3.0',
    update: '',
    autostart: false,
    notify: true,
    blender_download: { busy: false, text: '' },
  };
  const merged = { ...base, ...overrides };
  for (const key of ['status', 'submit', 'blender_download']) {
    merged[key] = { ...base[key], ...(overrides[key] || {}) };
  }
  return merged;
}

// Runs inside the page before app.js. An answer is {value}, {error} or
// {hold: true} (the promise stays open until the test settles it); a list of
// answers is used one per call, the last one repeating.
function installDouble(initial) {
  const double = {
    calls: [],
    answers: initial.answers,
    held: [],
    violations: [],
  };
  double.answers.get_state ??= { value: initial.state };
  window.__double = double;
  document.addEventListener('securitypolicyviolation', (e) => {
    double.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.invoke = (name, args) => {
    double.calls.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
    let answer = double.answers[name];
    if (Array.isArray(answer)) answer = answer.length > 1 ? answer.shift() : answer[0];
    if (answer === undefined) return Promise.resolve(null);
    if (answer.hold) return new Promise((resolve, reject) => double.held.push({ name, resolve, reject }));
    if ('error' in answer) return Promise.reject(answer.error);
    return Promise.resolve(JSON.parse(JSON.stringify(answer.value ?? null)));
  };
}

async function serveUi(route) {
  const url = new URL(route.request().url());
  const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
  const file = path.join(uiDir, path.normalize(name));
  if (!file.startsWith(uiDir + path.sep)) return route.fulfill({ status: 404, body: '' });
  try {
    const body = await readFile(file);
    await route.fulfill({
      status: 200,
      headers: { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'content-security-policy': CSP },
      body,
    });
  } catch {
    await route.fulfill({ status: 404, body: '' });
  }
}

// Opens the page with the fake clock installed, so the polls run only when
// the test moves the clock. `state` answers get_state; `answers` the rest.
export async function openPage(browser, { state = uiState(), answers = {}, time = Date.UTC(2024, 2, 14, 12, 0, 0) } = {}) {
  const context = await browser.newContext({ timezoneId: 'UTC', locale: 'en-US', viewport: { width: 480, height: 680 } });
  await context.route(`${ORIGIN}/**`, serveUi);
  await context.route((url) => !url.href.startsWith(ORIGIN), (route) => route.abort());
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  // Time stands still until the test moves it.
  await page.clock.install({ time: time - 1000 });
  await page.clock.pauseAt(time);
  await page.addInitScript(installDouble, { state, answers });
  await page.goto(`${ORIGIN}/index.html`);
  await settle(page);
  return { page, context, errors };
}

// Lets the answers already given reach the page: a few rounds of the page's
// own task queue, which the fake clock leaves alone.
export async function settle(page) {
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => new Promise((resolve) => queueMicrotask(() => resolve())));
  }
}

// Moves the fake clock and lets the commands its timers sent be answered.
export async function advance(page, ms) {
  await page.clock.runFor(ms);
  await settle(page);
}

export async function setState(page, state) {
  await page.evaluate((s) => { window.__double.answers.get_state = { value: s }; }, state);
}

export async function setAnswer(page, name, answer) {
  await page.evaluate(([n, a]) => { window.__double.answers[n] = a; }, [name, answer]);
}

export async function calls(page, name) {
  const all = await page.evaluate(() => window.__double.calls);
  return name === undefined ? all : all.filter((c) => c.name === name);
}

export async function clearCalls(page) {
  await page.evaluate(() => { window.__double.calls.length = 0; });
}

// Settles the oldest held command of that name.
export async function release(page, name, outcome) {
  await page.evaluate(([n, o]) => {
    const d = window.__double;
    const i = d.held.findIndex((h) => h.name === n);
    if (i < 0) throw new Error(`no held ${n}`);
    const [held] = d.held.splice(i, 1);
    if ('error' in o) held.reject(o.error);
    else held.resolve(o.value ?? null);
  }, [name, outcome]);
  await settle(page);
}

export async function text(page, selector) {
  return page.locator(selector).textContent();
}

export async function visible(page, selector) {
  return page.locator(selector).isVisible();
}

// Retries an assertion for a while in real time: answers travel through the
// page's event loop, which is quick but not instant on a loaded machine.
export async function eventually(check, timeoutMs = 5000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > until) throw error;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }
}

// Every page test ends with these: no script error and nothing the content
// security policy had to block.
export async function assertClean(page, errors) {
  assert.deepEqual(errors, []);
  assert.deepEqual(await page.evaluate(() => window.__double.violations), []);
}

// Opens a fresh page, runs the test body on it, checks that it stayed clean
// and closes it whatever happened.
export async function withPage(browser, options, body) {
  const session = await openPage(browser, options);
  try {
    await body(session.page);
    await assertClean(session.page, session.errors);
  } finally {
    await session.context.close();
  }
}

export async function classes(page, selector) {
  return page.locator(selector).evaluate((el) => [...el.classList]);
}
