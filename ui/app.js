'use strict';

// The page learns everything by polling the core and draws every text with
// textContent, so nothing from the pool, a job or a file name becomes markup.

// ---- The command channel --------------------------------------------------

// The shell injects invoke(name, args) before this script runs; all commands
// pass through here so a test can stand in for the core.
function call(name, args) {
  try {
    return Promise.resolve(window.invoke(name, args === undefined ? {} : args));
  } catch (err) {
    return Promise.reject(err);
  }
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

const ignore = () => {};

// ---- Page state -----------------------------------------------------------

let last = null;
let tab = 'work';
let optionsDirty = 0;
let signupWait = null;
let scenePath = '';
let lastSubmitState = '';
let submittedJob = null;

let openJob = null;
let previewDone = -1;
let selectedChunk = null;

const STATE_LOOK = {
  stopped: '',
  starting: 'busy',
  benchmark: 'busy',
  rendering: 'busy',
  uploading: 'busy',
  waiting: 'ok',
  away: 'ok',
  error: 'bad',
};

const STATUS_WORD = {
  queued: 'waiting',
  running: 'rendering',
  done: 'done',
  failed: 'failed',
  cancelled: 'cancelled',
};

// ---- Small helpers --------------------------------------------------------

const $ = (id) => document.getElementById(id);

function setText(id, text) {
  $(id).textContent = text;
}

function make(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function fixed(value, digits) {
  const n = Number(value);
  return (Number.isFinite(n) ? n : 0).toFixed(digits);
}

function percent(fraction) {
  const n = Number(fraction);
  return Number.isFinite(n) ? Math.round(n * 100) : 0;
}

function present(value) {
  return value !== undefined && value !== null;
}

function statusWord(status) {
  return Object.prototype.hasOwnProperty.call(STATUS_WORD, status) ? STATUS_WORD[status] : String(status ?? '');
}

function bar(className, fillPercent) {
  const track = make('div', className);
  const fill = make('div');
  fill.style.width = fillPercent + '%';
  track.append(fill);
  return track;
}

// ---- Redraw from the core's state ----------------------------------------

async function refresh() {
  let state;
  try {
    state = await call('get_state');
  } catch {
    return; // keep what is shown; the next poll tries again
  }
  if (state && typeof state === 'object') draw(state);
}

function alertInLog(err) {
  setText('statusText', errorText(err));
  $('dot').className = 'dot bad';
}

function draw(state) {
  last = state;
  const loggedIn = state.logged_in === true;

  $('login').hidden = loggedIn;
  $('tabs').hidden = !loggedIn;
  $('main').hidden = !(loggedIn && tab === 'work');
  $('submitView').hidden = !(loggedIn && tab === 'submit');
  $('jobsView').hidden = !(loggedIn && tab === 'jobs');

  showSubmit(state.submit || {});

  setText('who', loggedIn ? (state.name || state.email || '') : '');

  if (!loggedIn) {
    setText('balance', '');
    if ($('server').value === '') $('server').value = state.server || '';
    return;
  }

  drawWork(state);
}

function drawWork(state) {
  const status = state.status || {};
  const download = state.blender_download || {};
  const running = state.running === true;
  const downloading = download.busy === true;

  $('dot').className = 'dot ' + (STATE_LOOK[status.state] || '');
  setText('statusText', status.text || '');

  const toggle = $('toggle');
  toggle.textContent = running ? 'Pause' : downloading ? 'Getting Blender…' : 'Start working';
  toggle.disabled = !running && downloading;
  toggle.className = running ? 'pause' : '';

  setText('done', status.chunks_done ? `${status.chunks_done} chunks rendered` : '');
  setText('earned', status.tokens ? `+${fixed(status.tokens, 2)} tokens earned` : '');

  if (Date.now() > optionsDirty) {
    $('useGpu').checked = state.use_gpu === true;
    $('idleOnly').checked = state.idle_only === true;
    $('autostart').checked = state.autostart === true;
    $('notify').checked = state.notify === true;
    const minutes = $('idleMinutes');
    if (document.activeElement !== minutes) minutes.value = String(state.idle_minutes ?? '');
  }

  setText('version', 'v' + (state.version || '') + (state.update ? ' · ' + state.update : ''));

  let path = state.blender_path ||
    'Not on this PC yet. Press Start working and the app downloads it (about 400 MB), or choose the Blender program.';
  if (status.blender) path += `  (${status.blender})`;
  setText('blenderPath', path);

  setText('blenderDownload', download.text || '');
  $('blenderDownload').hidden = !download.text;

  const getBlender = $('getBlender');
  getBlender.disabled = downloading || running;
  getBlender.textContent = state.blender_path ? 'Get the newest' : 'Download Blender';
  $('foundBlender').hidden = state.blender_chosen !== true;
  $('foundBlender').disabled = running;
  $('chooseBlender').disabled = running;

  const score = state.score;
  setText('speed', typeof score === 'number' && score !== 0
    ? `Speed score ${String(score)} (${state.device || 'CPU'}). It's measured once and sets how many tokens a minute of rendering earns.`
    : "The first time you start, the app measures this computer's speed (about a minute).");

  drawLog(Array.isArray(state.log) ? state.log : []);
}

function drawLog(lines) {
  const log = $('log');
  const text = lines.join('\n');
  if (log.textContent === text) return;
  const atEnd = log.scrollHeight - log.scrollTop - log.clientHeight <= 4;
  log.textContent = text;
  if (atEnd) log.scrollTop = log.scrollHeight;
}

async function refreshBalance() {
  if (!last || last.logged_in !== true) return;
  let account;
  try {
    account = await call('account');
  } catch {
    return; // the last balance stays
  }
  if (account && typeof account.balance === 'number') {
    setText('balance', `${account.balance.toFixed(2)} tokens`);
  }
}

// ---- Submission progress --------------------------------------------------

function showSubmit(submit) {
  const stage = submit.state || '';
  if (stage !== lastSubmitState && (stage === 'missing' || stage === 'done' || stage === 'error')) {
    setTimeout(() => $('submitStatus').scrollIntoView({ behavior: 'smooth', block: 'end' }), 50);
  }
  lastSubmitState = stage;

  const busy = stage === 'collecting' || stage === 'missing' || stage === 'uploading';
  $('submitButton').disabled = busy;
  $('chooseScene').disabled = busy;

  $('submitStatus').hidden = stage === '';
  const text = $('submitText');
  text.textContent = submit.text || '';
  text.classList.toggle('error', stage === 'error');

  const names = stage === 'missing' && Array.isArray(submit.missing) ? submit.missing : [];
  const list = $('missingList');
  if (list.children.length !== names.length) {
    list.replaceChildren(...names.map((name) => make('li', '', String(name))));
  }

  $('missingButtons').hidden = stage !== 'missing';
  $('uploadBar').hidden = stage !== 'uploading';
  $('uploadBar').firstElementChild.style.width = percent(submit.progress) + '%';
  $('submitDone').hidden = stage !== 'done';

  submittedJob = present(submit.job_id) && submit.job_id !== 0 ? submit.job_id : null;
}

// ---- Log-in and sign-up ---------------------------------------------------

function showLoginForm(which) {
  $('loginForm').hidden = which !== 'login';
  $('signupForm').hidden = which !== 'signup';
  $('signupWait').hidden = which !== 'wait';
  setText('loginTitle', which === 'login' ? 'Log in' : 'Create an account');
  if (which !== 'wait' && signupWait !== null) {
    clearInterval(signupWait);
    signupWait = null; // the password goes with the timer
  }
}

async function afterLogin() {
  await refresh();
  await refreshBalance();
}

$('loginForm').addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = event.currentTarget.querySelector('button[type="submit"]');
  button.disabled = true;
  $('loginError').hidden = true;
  try {
    await call('login', { server: $('server').value, email: $('email').value, password: $('password').value });
  } catch (err) {
    setText('loginError', errorText(err));
    $('loginError').hidden = false;
    button.disabled = false;
    return;
  }
  $('password').value = '';
  button.disabled = false;
  await afterLogin();
});

function waitForConfirmation(server, email, password) {
  const timer = setInterval(async () => {
    try {
      await call('login', { server, email, password });
    } catch (err) {
      const text = errorText(err);
      if (signupWait === timer && !/confirm your email/i.test(text)) setText('suWaiting', text);
      return;
    }
    showLoginForm('login');
    await afterLogin();
  }, 5000);
  return timer;
}

$('signupForm').addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = event.currentTarget.querySelector('button[type="submit"]');
  button.disabled = true;
  $('signupError').hidden = true;
  const server = $('server').value;
  const email = $('suEmail').value.trim();
  const name = $('suName').value.trim();
  const password = $('suPassword').value;
  try {
    await call('signup', { server, email, name, password });
  } catch (err) {
    setText('signupError', errorText(err));
    $('signupError').hidden = false;
    button.disabled = false;
    return;
  }
  $('suPassword').value = '';
  setText('suSentTo', email);
  $('email').value = email;
  setText('suWaiting', 'Waiting for you to confirm…');
  showLoginForm('wait');
  signupWait = waitForConfirmation(server, email, password);
  button.disabled = false;
});

// The server field is folded away; unfold it when the browser refuses its
// address, or the refusal would point at nothing the user can see.
$('server').addEventListener('invalid', () => {
  $('server').closest('details').open = true;
});

$('showSignup').addEventListener('click', (event) => {
  event.preventDefault();
  showLoginForm('signup');
});
$('showLogin').addEventListener('click', (event) => {
  event.preventDefault();
  showLoginForm('login');
});
$('suCancel').addEventListener('click', () => showLoginForm('login'));

// ---- Work tab -------------------------------------------------------------

function thenRefresh(name) {
  call(name).then(refresh, ignore);
}

$('toggle').addEventListener('click', () => thenRefresh(last && last.running ? 'pause' : 'start'));

// The leading digits of the field; a sign, a blank field or 0 give the default.
function idleMinutesFromField() {
  const digits = /^\s*(\d+)/.exec($('idleMinutes').value);
  const minutes = digits ? Number(digits[1]) : 0;
  return minutes > 0 ? Math.min(minutes, 4294967295) : 5;
}

function saveOptions() {
  optionsDirty = Date.now() + 1500;
  call('save_options', {
    useGpu: $('useGpu').checked,
    idleOnly: $('idleOnly').checked,
    idleMinutes: idleMinutesFromField(),
    notify: $('notify').checked,
  }).catch(ignore);
}

for (const id of ['useGpu', 'idleOnly', 'idleMinutes', 'notify']) {
  $(id).addEventListener('change', saveOptions);
}

$('autostart').addEventListener('change', () => {
  optionsDirty = Date.now() + 1500;
  call('set_autostart', { enabled: $('autostart').checked }).catch(alertInLog);
});

$('chooseBlender').addEventListener('click', () => {
  call('choose_blender').then(refresh, alertInLog);
});
$('getBlender').addEventListener('click', () => thenRefresh('get_blender'));
$('foundBlender').addEventListener('click', () => thenRefresh('use_found_blender'));
$('logout').addEventListener('click', () => thenRefresh('logout'));

for (const link of document.querySelectorAll('[data-site]')) {
  link.addEventListener('click', (event) => {
    event.preventDefault();
    call('open_site', { page: link.getAttribute('data-site') || '' }).catch(ignore);
  });
}

// ---- Tabs -----------------------------------------------------------------

for (const button of document.querySelectorAll('#tabs [data-tab]')) {
  button.addEventListener('click', () => {
    tab = button.getAttribute('data-tab');
    for (const other of document.querySelectorAll('#tabs [data-tab]')) {
      other.classList.toggle('active', other === button);
    }
    if (last) draw(last);
    refresh();
    if (tab === 'jobs') refreshJobs();
  });
}

// ---- Submit tab -----------------------------------------------------------

$('chooseScene').addEventListener('click', () => {
  call('choose_scene').then((path) => {
    if (typeof path !== 'string' || path === '') return;
    scenePath = path;
    setText('scenePath', path);
    $('scenePath').classList.remove('muted');
  }, ignore);
});

function stillChosen() {
  const checked = document.querySelector('input[name="kind"]:checked');
  return checked !== null && checked.value === 'still';
}

for (const radio of document.querySelectorAll('input[name="kind"]')) {
  radio.addEventListener('change', () => {
    const still = stillChosen();
    $('framesOptions').hidden = still;
    $('stillOptions').hidden = !still;
  });
}

function numberOrNull(text) {
  return text.trim() === '' ? null : Number(text);
}

function submitRequest() {
  return {
    path: scenePath,
    name: $('jobName').value,
    still: stillChosen(),
    frames: $('frames').value,
    chunk: numberOrNull($('chunk').value),
    frame: numberOrNull($('stillFrame').value),
    tiles: $('tiles').value,
  };
}

$('submitButton').addEventListener('click', async () => {
  if (!scenePath) {
    setText('scenePath', 'Choose a .blend file first.');
    return;
  }
  try {
    await call('submit_start', { request: submitRequest() });
  } catch (err) {
    showSubmit({ state: 'error', text: errorText(err), missing: [], progress: 0, job_id: null });
  }
  refresh();
});

$('sendAnyway').addEventListener('click', () => call('submit_decide', { go: true }).catch(ignore));
$('dontSend').addEventListener('click', () => call('submit_decide', { go: false }).catch(ignore));

$('followJob').addEventListener('click', (event) => {
  event.preventDefault();
  document.querySelector('#tabs [data-tab="jobs"]').click();
  if (submittedJob !== null) showJob(submittedJob);
});

// ---- My jobs: figures -----------------------------------------------------

function isTiles(job) {
  return job.mode === 'tiles';
}

function units(chunk, job) {
  if (isTiles(job)) return 1;
  const step = Number(job.frame_step) || 1;
  const n = Math.floor((Number(chunk.frame_end) - Number(chunk.frame_start)) / step) + 1;
  return Number.isFinite(n) ? n : 0;
}

function chunkLabel(chunk, job) {
  if (chunk.kind === 'probe') return "reading the scene's settings";
  if (isTiles(job)) return `tile ${Number(chunk.tile) + 1}`;
  if (chunk.frame_start === chunk.frame_end) return `frame ${chunk.frame_start}`;
  return `frames ${chunk.frame_start}–${chunk.frame_end}`;
}

function duration(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '–';
  const total = Math.max(0, Math.round(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h} h ${m} min`;
  if (m > 0) return `${m} min ${s} s`;
  return `${s} s`;
}

function jobNow(job) {
  return typeof job.now === 'number' ? job.now : Date.now() / 1000;
}

function localDateTime(seconds) {
  return new Date(seconds * 1000).toLocaleString();
}

function localHourMinute(seconds) {
  const at = new Date(seconds * 1000);
  return String(at.getHours()).padStart(2, '0') + ':' + String(at.getMinutes()).padStart(2, '0');
}

function checksText(checks) {
  const c = checks && typeof checks === 'object' ? checks : {};
  const parts = [];
  if (c.passed) {
    parts.push(`${c.passed} ${c.passed === 1 ? 'frame' : 'frames'} checked on another machine` +
      (c.failed ? '' : ', all matched'));
  }
  if (c.pending) parts.push(`${c.pending} being checked`);
  if (c.failed) {
    parts.push(`${c.failed} ${c.failed === 1 ? "machine's" : "machines'"} renders` +
      " didn't match a check: their tokens went back to you and their frames were rendered again");
  }
  return parts.join(' · ');
}

function filesText(job, now) {
  if (job.files_deleted) return `The files were deleted on the pool ${localDateTime(job.files_deleted)}.`;
  if (job.kept) return 'Kept in your cloud save until you delete it.';
  if (!job.delete_at) return '';
  const hours = Math.max(0, (job.delete_at - now) / 3600);
  let when;
  if (hours < 1) when = 'within the hour';
  else if (hours < 48) when = `in ${Math.round(hours)} h`;
  else when = `in ${Math.round(Math.round(hours) / 24)} days`;
  return `The pool deletes the files ${when}: right after you download them here, or 7 days after the job ended.`;
}

function previewName(job) {
  const file = String(job.preview ?? '');
  const frame = /frame_(\d+)\.png$/.exec(file);
  if (frame) return `frame ${parseInt(frame[1], 10)}`;
  if (isTiles(job) && job.status === 'done') return 'the finished image';
  const tile = /tile_(\d+)\.png$/.exec(file);
  if (tile) return `tile ${parseInt(tile[1], 10) + 1}`;
  return 'newest image';
}

// ---- My jobs: list --------------------------------------------------------

async function refreshJobs() {
  if (tab !== 'jobs' || !last || last.logged_in !== true) return;
  if (openJob !== null) {
    refreshDetail();
    return;
  }
  let jobs;
  try {
    jobs = await call('my_jobs');
  } catch (err) {
    setText('jobListError', errorText(err));
    $('jobListError').hidden = false;
    return;
  }
  $('jobListError').hidden = true;
  const list = Array.isArray(jobs) ? jobs : [];
  $('jobListEmpty').hidden = list.length !== 0;
  $('jobList').replaceChildren(...list.map(jobRow));
}

function jobRow(job) {
  const row = make('button', 'jobrow');
  row.type = 'button';

  const top = make('div', 'top');
  top.append(
    make('span', 'name', `#${job.id}  ${job.name ?? ''}`),
    make('span', 'badge ' + String(job.status ?? ''), statusWord(job.status)));

  const kind = isTiles(job) ? `still, ${job.tiles_x}×${job.tiles_y} tiles` : 'animation';
  const done = (job.chunks && job.chunks.done) || 0;
  let line = `#${job.id} · ${kind} · ${done}/${job.chunks_total ?? 0} chunks · ${percent(job.progress)}%`;
  if (job.cost) line += ` · ${fixed(job.cost, 2)} tokens`;
  if (job.warning) line += ' · ⚠ missing files';
  if (job.files_deleted) line += ' · files deleted';

  row.append(top, bar('bar thin', percent(job.progress)), make('div', 'muted', line));
  row.addEventListener('click', () => showJob(job.id));
  return row;
}

// ---- My jobs: one job -----------------------------------------------------

let shownJob = null;

function disarm(button, text) {
  button.classList.remove('confirm');
  button.textContent = text;
}

function showJob(id) {
  openJob = id;
  previewDone = -1;
  selectedChunk = null;
  shownJob = null;
  disarm($('jdCancel'), 'Cancel job');
  disarm($('jdDelete'), 'Delete files');
  $('jobListBox').hidden = true;
  $('jobDetail').hidden = false;
  setText('jdMsg', '');
  setText('jdPreviewCaption', '');
  $('jdPreviewBox').hidden = true;
  $('jdPreview').removeAttribute('src');
  refreshDetail();
}

$('backToJobs').addEventListener('click', () => {
  openJob = null;
  shownJob = null;
  $('jobListBox').hidden = false;
  $('jobDetail').hidden = true;
  refreshJobs();
});

async function refreshDetail() {
  const id = openJob;
  if (id === null) return;
  let job;
  try {
    job = await call('job_detail', { id });
  } catch (err) {
    if (openJob === id) setText('jdMsg', errorText(err));
    return;
  }
  if (openJob !== id || !job || typeof job !== 'object') return;
  shownJob = job;
  drawDetail(job);
}

function drawDetail(job) {
  const now = jobNow(job);
  const all = Array.isArray(job.chunk_list) ? job.chunk_list : [];
  const chunks = all.filter((c) => c.kind !== 'probe');
  const probe = all.find((c) => c.kind === 'probe');
  const unitWord = isTiles(job) ? 'tile' : 'frame';
  const totalUnits = chunks.reduce((sum, c) => sum + units(c, job), 0);
  const doneChunks = chunks.filter((c) => c.status === 'done');
  const doneUnits = doneChunks.reduce((sum, c) => sum + units(c, job), 0);
  const pct = percent(job.progress);
  const figures = { now, all, chunks, unitWord, totalUnits, doneChunks, doneUnits };

  setText('jdName', String(job.name ?? ''));
  setText('jdStatus', statusWord(job.status));
  $('jdStatus').className = 'badge ' + String(job.status ?? '');
  setText('jdWhat', `Job #${job.id} · ${describeJob(job)}` +
    (job.blend_version ? ` · saved in Blender ${job.blend_version}` : ''));

  $('jdBar').style.width = pct + '%';
  setText('jdProgress', probe && chunks.length === 0
    ? "Reading the scene's frame range…"
    : `${doneUnits} of ${totalUnits} ${unitWord}s done (${pct}%)`);

  showNotice('jdWarning', job.warning ? '⚠ ' + job.warning : '');
  showNotice('jdWaiting', job.waiting ? 'Waiting: ' + job.waiting : '');
  showNotice('jdError', job.error ? String(job.error) : '');

  setText('jdFiles', [checksText(job.checks), filesText(job, now)].filter((t) => t !== '').join('\n'));

  drawStats(job, figures);
  drawButtons(job);
  drawMap(job, figures);
  drawMachines(job, figures);
  fetchPreview(job, doneChunks.length);
}

function showNotice(id, text) {
  setText(id, text);
  $(id).hidden = text === '';
}

function describeJob(job) {
  if (isTiles(job)) {
    return 'one still' + (present(job.frame_start) ? ` (frame ${job.frame_start})` : '') +
      `, split into ${job.tiles_x}×${job.tiles_y} tiles`;
  }
  if (present(job.frame_start)) {
    return `animation, frames ${job.frame_start}–${job.frame_end}` +
      (Number(job.frame_step) > 1 ? ` every ${job.frame_step}` : '');
  }
  return 'animation';
}

function statBox(value, label) {
  const box = make('div', 'stat');
  box.append(make('div', 'v', value), make('div', 'l', label));
  return box;
}

function drawStats(job, f) {
  const leasedTimes = f.all.map((c) => c.leased_at).filter((t) => typeof t === 'number' && t !== 0);
  const started = leasedTimes.length ? Math.min(...leasedTimes) : null;
  const end = job.finished ? job.finished : f.now;
  const renderSeconds = f.doneChunks.reduce((sum, c) => sum + (Number(c.render_seconds) || 0), 0);
  const perUnit = f.doneUnits > 0 ? renderSeconds / f.doneUnits : null;
  const active = new Set(f.all.filter((c) => c.status === 'leased' && present(c.node_id)).map((c) => c.node_id)).size;
  const stillGoing = job.status === 'running' || job.status === 'queued';
  const timeLeft = stillGoing && perUnit && active ? (f.totalUnits - f.doneUnits) * perUnit / active : null;
  const done = job.status === 'done';

  let when;
  let whenLabel;
  if (job.finished) {
    when = localHourMinute(job.finished);
    whenLabel = done ? 'finished at' : 'stopped at';
  } else {
    when = timeLeft !== null ? '~' + duration(timeLeft) : '–';
    whenLabel = 'time left';
  }

  $('jdStats').replaceChildren(
    statBox(started !== null ? duration(end - started) : 'not started', done ? 'total time' : 'running for'),
    statBox(when, whenLabel),
    statBox(fixed(job.cost, 2), 'tokens spent'),
    statBox(perUnit !== null ? perUnit.toFixed(1) + ' s' : '–', `per ${f.unitWord} (average)`),
    statBox(String(active), active === 1 ? 'machine working' : 'machines working'),
    statBox(renderSeconds ? duration(renderSeconds) : '–', 'render time, all machines'));
}

function drawButtons(job) {
  const kept = !job.files_deleted;
  const download = $('jdDownload');
  download.hidden = !(job.status === 'done' && kept);
  download.textContent = isTiles(job) ? 'Download image' : 'Download frames';
  $('jdCancel').hidden = !(job.status === 'queued' || job.status === 'running');
  $('jdRetry').hidden = !((job.status === 'failed' || job.status === 'cancelled') && kept);
  $('jdDelete').hidden = !kept;
}

function drawMap(job, f) {
  const map = $('jdMap');
  const tiles = isTiles(job);
  map.className = tiles ? 'map grid' : 'map';
  const columns = Math.max(1, Math.floor(Number(job.tiles_x)) || 1);
  map.style.gridTemplateColumns = tiles ? `repeat(${columns}, minmax(14px, 1fr))` : '';

  map.replaceChildren(...f.chunks.map((chunk) => {
    const square = make('div', `c ${String(chunk.status ?? '')}` + (chunk.id === selectedChunk ? ' sel' : ''));
    if (tiles) square.style.aspectRatio = '16 / 9';
    square.title = `${chunkLabel(chunk, job)}: ${String(chunk.status ?? '')}` + (chunk.node ? ` (${chunk.node})` : '');
    square.addEventListener('click', () => {
      selectedChunk = chunk.id;
      if (shownJob) drawDetail(shownJob);
    });
    return square;
  }));

  const selected = f.chunks.find((c) => c.id === selectedChunk);
  setText('jdChunkInfo', selected ? chunkDetails(selected, job, f.now) : 'Click a square for details.');
}

function chunkDetails(chunk, job, now) {
  const parts = [`${chunkLabel(chunk, job)}: ${statusWord(chunk.status)}`];
  if (chunk.node) parts.push(`on ${chunk.node}` + (chunk.node_owner ? ` (${chunk.node_owner})` : ''));
  if (chunk.status === 'leased') parts.push(`for ${duration(now - chunk.leased_at)}`);
  if (chunk.status === 'done' && present(chunk.render_seconds)) {
    parts.push(`took ${fixed(chunk.render_seconds, 1)} s, ${fixed(chunk.tokens, 2)} tokens`);
  }
  if (chunk.error) parts.push(`— ${chunk.error}`);
  return parts.join(' ');
}

function machineRecords(job, f) {
  const machines = new Map();
  const record = (key, name, owner, gpu) => {
    if (!machines.has(key)) {
      machines.set(key, {
        name: name || '?', owner: owner || '', gpu: gpu || '',
        units: 0, seconds: 0, tokens: 0, current: null, failed: 0, order: machines.size,
      });
    }
    return machines.get(key);
  };
  for (const chunk of f.all) {
    if (!present(chunk.node_id)) continue;
    const m = record(chunk.node_id, chunk.node, chunk.node_owner, chunk.node_gpu);
    if (chunk.status === 'done' && chunk.kind !== 'probe') {
      m.units += units(chunk, job);
      m.seconds += Number(chunk.render_seconds) || 0;
      m.tokens += Number(chunk.tokens) || 0;
    }
    if (chunk.status === 'leased') m.current = chunk;
  }
  for (const failure of Array.isArray(job.failures) ? job.failures : []) {
    record(failure.node_id, failure.node, failure.node_owner, '').failed = Number(failure.n) || 0;
  }
  const list = [...machines.values()];
  for (const m of list) m.rate = m.units > 0 ? m.seconds / m.units : null;
  list.sort((a, b) => (b.current ? 1 : 0) - (a.current ? 1 : 0) || b.units - a.units || a.order - b.order);
  return list;
}

function drawMachines(job, f) {
  const machines = machineRecords(job, f);
  const box = $('jdMachines');
  if (machines.length === 0) {
    box.replaceChildren(make('p', 'muted', 'No machine has picked up this job yet.'));
    return;
  }
  const rates = machines.filter((m) => m.rate !== null).map((m) => m.rate);
  const fastest = rates.length ? Math.min(...rates) : null;

  box.replaceChildren(...machines.map((m) => {
    const block = make('div', 'machine');

    const top = make('div', 'top');
    top.append(make('span', 'mname', m.name), make('span', 'muted', [m.owner, m.gpu].filter((t) => t !== '').join(' · ')));

    let now;
    if (m.current) {
      now = make('div', 'now active',
        `● Rendering ${chunkLabel(m.current, job)} for ${duration(f.now - m.current.leased_at)}`);
    } else {
      now = make('div', 'now muted', job.finished || m.units === 0 ? '' : 'Between chunks');
    }

    const nums = make('div', 'nums');
    const number = (value, label) => {
      const cell = make('div');
      cell.append(make('div', 'v', value), make('div', 'l', label));
      return cell;
    };
    nums.append(
      number(String(m.units), `${f.unitWord}s done`),
      number(f.totalUnits > 0 ? Math.round(m.units / f.totalUnits * 100) + '%' : '–', 'of the job'),
      number(m.rate !== null ? m.rate.toFixed(1) + ' s' : '–', `per ${f.unitWord}`),
      m.failed > 0 ? number(String(m.failed), 'failed tries') : number(m.tokens.toFixed(2), 'tokens paid'));

    block.append(top, now, nums);
    if (m.units > 0) block.append(bar('bar thin', m.rate > 0 ? Math.round(fastest / m.rate * 100) : 100));
    return block;
  }));
}

function fetchPreview(job, doneCount) {
  if (doneCount === previewDone || doneCount <= 0) return;
  previewDone = doneCount;
  const id = openJob;
  const caption = `Job #${job.id} · ${previewName(job)}`;
  call('job_preview', { id }).then((address) => {
    if (typeof address !== 'string' || openJob !== id) return;
    $('jdPreview').src = address;
    setText('jdPreviewCaption', caption);
    $('jdPreviewBox').hidden = false;
  }, ignore);
}

// ---- My jobs: actions -----------------------------------------------------

async function jobAction(action) {
  const id = openJob;
  try {
    await call('job_action', { id, action });
  } catch (err) {
    if (openJob === id) setText('jdMsg', errorText(err));
  }
  refreshDetail();
}

// Destructive actions ask in the button itself: the first click arms it for
// four seconds, a second click while armed acts.
function confirmTwice(id, question, text, action) {
  const button = $(id);
  let timer = null;
  button.addEventListener('click', () => {
    clearTimeout(timer);
    if (!button.classList.contains('confirm')) {
      button.classList.add('confirm');
      button.textContent = question;
      timer = setTimeout(() => disarm(button, text), 4000);
      return;
    }
    disarm(button, text);
    jobAction(action);
  });
}

confirmTwice('jdCancel', 'Really cancel?', 'Cancel job', 'cancel');
confirmTwice('jdDelete', 'Really delete?', 'Delete files', 'delete');
$('jdRetry').addEventListener('click', () => jobAction('retry'));

$('jdDownload').addEventListener('click', async () => {
  const button = $('jdDownload');
  button.disabled = true;
  setText('jdMsg', 'Downloading… (the first download of an animation is packed on the server first)');
  try {
    const result = await call('job_download', { id: openJob });
    setText('jdMsg', result === null || result === undefined ? ''
      : `Saved to ${result.saved}.` + (result.deleted === true ? ' The pool deleted its copy, so keep this one.' : ''));
  } catch (err) {
    setText('jdMsg', errorText(err));
  }
  button.disabled = false;
});

// ---- Start ----------------------------------------------------------------

refresh().then(refreshBalance);
setInterval(refresh, 1000);
setInterval(refreshBalance, 15000);
setInterval(() => {
  if (tab === 'jobs' && openJob === null) refreshJobs();
}, 3000);
setInterval(() => {
  if (tab === 'jobs' && openJob !== null) refreshDetail();
}, 2000);
