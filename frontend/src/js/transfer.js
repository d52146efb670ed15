// The transfer view: ticks into rows, the progress card with its actions,
// the end of a job, and the speed card (parallel files, the speed limit and
// its exact dialog, the graph).

import { focusKey, refocus } from './focus.js';
import { countWord, errText, esc, fmtBytes, fmtDur, fmtNum, fmtSpeed } from './format.js';
import { icon, KIND_COLOR, KIND_ICON, kindOf } from './icons.js';
import { closeLimit, toast } from './overlays.js';
import { $, canEdit, emit, S, setHtml, setText } from './state.js';
import {
  downloadable,
  finishedSelected,
  flatList,
  LIST,
  listView,
  mirrorRow,
  nodeAt,
  NODES,
  recomputeAgg,
  selectionSummary,
} from './tree.js';

// Speed-limit stops in KiB/s; 0 (the last) means unlimited.
export const LIMIT_STEPS = [128, 256, 512, 1024, 2048, 3072, 5120, 8192, 10240, 15360, 20480, 30720, 51200, 102400, 0];

export const SPEED_KEEP = 240; // ticks of history kept
export const GRAPH_POINTS = 120; // shown: one minute at two ticks a second
export const PARALLEL_MIN = 1;
export const PARALLEL_MAX = 8;
export const SIZE_HINT = "Google doesn't list file sizes for public folders. Each size appears when its file starts downloading.";
export const NA_HINT = 'Google Forms and similar items have no downloadable file.';

export const JOB = {
  actSig: '', // selection line and buttons as last drawn
  limitTimer: 0,
  parallel: 0, // the stepper's value
  graph: null, // what the graph drew last: { top, points, limitY }
  colors: null, // the graph's theme colours, read once per theme
  shownAt: -Infinity, // when the job's screen replaced the scan's
};

// The stepper sits where the scan's Cancel was: a click this soon after the
// job appeared was meant for Cancel and changes nothing.
export const LATE_CLICK_MS = 600;

export function lateClick(e) {
  return e.detail > 0 && performance.now() - JOB.shownAt < LATE_CLICK_MS;
}

// Writes one row of a tick into its node; false for a row that names none.
function applyRow(i, st, d, s, sp, e, n, path) {
  if (!Number.isInteger(i) || i < 0 || i >= NODES.count) return false;
  NODES.st[i] = st;
  LIST.dn[i] = d || 0;
  LIST.sz[i] = typeof s === 'number' ? s : -1;
  NODES.sp[i] = sp || 0;
  if (e) NODES.err.set(i, e);
  else NODES.err.delete(i);
  if (typeof n === 'string') {
    NODES.name[i] = n;
    if (typeof path === 'string') NODES.pathSet.set(i, path);
  }
  if (st === 'excluded') S.checked[i] = 0;
  else if (st !== 'na') S.checked[i] = 1;
  mirrorRow(i);
  return true;
}

// The rows of a loaded job's first tick, as columns: entry k of each array
// is row k; statuses are indices into `statuses`, and errors and new names
// list only the rows that carry one (`ei`, `ni`, in row order).
function applyColumns(c) {
  const col = (a) => (Array.isArray(a) ? a : []);
  const [rows, st, statuses, d, s, sp] = [c.i, c.st, c.statuses, c.d, c.s, c.sp].map(col);
  const [ei, e, ni, n, path] = [c.ei, c.e, c.ni, c.n, c.path].map(col);
  let changed = 0;
  let ke = 0;
  let kn = 0;
  for (let k = 0; k < rows.length; k++) {
    while (ke < ei.length && ei[ke] < k) ke++;
    while (kn < ni.length && ni[kn] < k) kn++;
    const err = ei[ke] === k ? e[ke] : '';
    const named = ni[kn] === k;
    const name = named ? n[kn] : undefined;
    if (applyRow(rows[k], statuses[st[k]], d[k], s[k], sp[k], err, name, named ? path[kn] : undefined)) changed++;
  }
  return changed;
}

export function applyTick(t) {
  if (!t || typeof t !== 'object') return;
  // Layout is read once, before the tick writes into the page.
  const view = listView();
  const size = graphSize();
  const before = S.state;
  // The rows' changes go into the nodes; the page keeps the rest of the tick
  // (a snapshot's changes list every file).
  const { updates, ...kept } = t;
  S.tick = kept;
  S.state = t.state || 'idle';
  let changed = 0;
  if (Array.isArray(updates)) {
    for (const u of updates) {
      if (u && applyRow(u.i, u.st, u.d, u.s, u.sp, u.e, u.n, u.path)) changed++;
    }
  } else if (updates && typeof updates === 'object') {
    changed = applyColumns(updates);
  }
  const moved = S.state !== before;
  if (changed || moved) {
    recomputeAgg();
    if (flatList()) S.rowsDirty = true;
  }
  if (S.state === 'running') pushSpeed(t.speed || 0);
  else if (moved && before === 'running') pushSpeed(0);
  if (moved) emit('settings:render');
  // The engine's own count, once it has one.
  if (t.parallel > 0) showParallel(Math.min(PARALLEL_MAX, t.parallel));
  renderJob();
  emit('list:tabs');
  emit('list:draw', view);
  drawGraph(size);
}

// A job just loaded: its buttons are drawn afresh, from its first tick.
export function onJobLoaded(tick) {
  JOB.actSig = '';
  JOB.shownAt = performance.now();
  applyTick(tick);
}

export function pushSpeed(v) {
  S.speed.push(Number(v) || 0);
  if (S.speed.length > SPEED_KEEP) S.speed.splice(0, S.speed.length - SPEED_KEEP);
}

export function chip(text, hint) {
  return `<span class="chip"${hint ? ` title="${esc(hint)}"` : ''}>${esc(text)}</span>`;
}

export const BADGES = {
  idle: ['Ready', ''],
  ready: ['Ready', ''],
  running: ['Downloading', 'run'],
  paused: ['Paused', 'warn'],
  stopped: ['Stopped', ''],
};

export function renderJob() {
  const t = S.tick;
  if (!S.job || !t) return;
  const f = t.files || {};
  const single = NODES.count === 1 && !NODES.folder[0];
  const kind = single ? kindOf(nodeAt(0)) : 'folder';
  const jobIcon = $('jobIcon');
  jobIcon.style.color = KIND_COLOR(kind);
  setHtml(jobIcon, icon(KIND_ICON[kind]));
  setText($('jobTitle'), S.job.title);
  $('jobTitle').title = S.job.title;

  const chips = [chip(countWord(f.total, 'file'))];
  if (LIST.folders > 1) chips.push(chip(fmtNum(LIST.folders) + ' folders'));
  if (t.totalBytes > 0) chips.push(chip(fmtBytes(t.totalBytes) + (t.unknownSize > 0 ? '+' : ''), t.unknownSize > 0 ? SIZE_HINT : ''));
  else if (t.unknownSize > 0) chips.push(chip('Sizes appear while downloading', SIZE_HINT));
  if (f.na > 0) chips.push(chip(fmtNum(f.na) + " can't download", NA_HINT));
  setHtml($('jobChips'), chips.join(''));

  let badge = BADGES[S.state] || [S.state, ''];
  if (S.state === 'done') badge = f.failed > 0 ? ['Finished with errors', 'bad'] : ['Completed', 'ok'];
  const b = $('jobBadge');
  setText(b, badge[0]);
  b.className = 'badge' + (badge[1] ? ' ' + badge[1] : '');

  const pct = Math.max(0, Math.min(100, Number(t.percent) || 0));
  const bar = $('mainBar');
  bar.className =
    'main-bar' +
    (S.state === 'running' ? ' moving' : S.state === 'paused' ? ' idle' : '') +
    (S.state === 'done' && !(f.failed > 0) ? ' green' : '');
  $('mainBarFill').style.width = pct.toFixed(2) + '%';

  setText($('figPct'), String(Math.floor(pct)));
  setText($('figBytes'), bytesFigure(t));
  setHtml(
    $('figFiles'),
    esc(fmtNum((f.done || 0) + (f.skipped || 0)) + ' / ' + fmtNum(f.total)) +
      (f.failed > 0 ? ` · <span class="bad">${esc(fmtNum(f.failed))} failed</span>` : ''),
  );
  const eta = $('figEta');
  // 0 is "not known" (nothing moving, or no size known yet), never "0s".
  const timed = S.state === 'running' && t.eta > 0;
  setText(eta, timed ? (t.etaApprox ? '~' : '') + fmtDur(t.eta) : '—');
  eta.title = timed && t.etaApprox ? 'Estimated: some file sizes are not known yet' : '';
  setText($('figElapsed'), t.elapsed > 0 ? fmtDur(t.elapsed) : '—');
  setText($('speedValue'), fmtSpeed(S.state === 'running' ? t.speed : 0));

  renderActions(f);
}

// "Downloaded": the bytes done of the total, or of the part known so far
// with "+" while some sizes are missing (as the folders' sizes show it).
export function bytesFigure(t) {
  const done = t.doneBytes || 0;
  const total = t.totalBytes || 0;
  if (!(t.unknownSize > 0)) return fmtBytes(done) + ' of ' + fmtBytes(total);
  // Both are at most the whole: the larger is the better floor.
  const known = Math.max(done, total);
  return known > 0 ? fmtBytes(done) + ' of ' + fmtBytes(known) + '+' : fmtBytes(done);
}

// The selection line and the buttons, rebuilt only when what they show
// changes, so that a button isn't replaced under the pointer.
export function renderActions(f) {
  const sum = selectionSummary();
  const remaining = sum.files - finishedSelected() - LIST.selFailed > 0;
  const edit = canEdit();
  const failed = f.failed || 0;
  const sig = [S.state, failed, sum.files, sum.all, sum.bytes, sum.unknown, remaining, edit].join('|');
  if (sig === JOB.actSig) return;
  JOB.actSig = sig;

  let line = '';
  if (edit) {
    line =
      (sum.files === sum.all ? 'All ' + fmtNum(sum.all) : fmtNum(sum.files) + ' of ' + fmtNum(sum.all)) +
      ' files selected';
    if (sum.bytes > 0) line += ' · ' + fmtBytes(sum.bytes) + (sum.unknown > 0 ? '+' : '');
  }
  setText($('selLine'), line);

  const btn = (act, iconName, label, cls, disabled) =>
    `<button type="button" class="btn${cls ? ' ' + cls : ''}" data-act="${act}" title="${esc(label)}"` +
    `${disabled ? ' disabled' : ''}>${icon(iconName)}<span class="lbl">${esc(label)}</span></button>`;
  const retry = (primary) => btn('retry', 'retry', 'Retry ' + fmtNum(failed) + ' failed', primary ? 'primary' : '');
  const out = [];
  switch (S.state) {
    case 'ready':
      out.push(btn('start', 'download', 'Start download', 'primary big', sum.files === 0));
      break;
    case 'running':
      out.push(btn('pause', 'pause', 'Pause', ''));
      out.push(btn('stop', 'stop', 'Stop', 'danger'));
      if (failed > 0) out.push(retry(false));
      break;
    case 'paused':
      out.push(btn('resume', 'play', 'Resume', 'primary'));
      out.push(btn('stop', 'stop', 'Stop', 'danger'));
      break;
    case 'stopped':
      out.push(btn('start', 'play', 'Continue', 'primary', sum.files === 0));
      break;
    case 'done':
      if (failed > 0) out.push(retry(true));
      if (remaining) out.push(btn('start', 'download', 'Download selected', failed > 0 ? '' : 'primary'));
      break;
    default:
      break;
  }
  out.push(
    `<button type="button" class="icon-btn folder-btn" data-act="folder" title="Open the download folder">` +
      `${icon('folderOpen')}</button>`,
  );
  const keep = focusKey();
  $('jobActions').innerHTML = out.join('');
  refocus(keep);
}

// Start, Continue and Download selected: null when every downloadable file
// is chosen, else the chosen node indices.
export async function startDownload() {
  const chosen = [];
  let every = true;
  for (let i = 0; i < NODES.count; i++) {
    if (!downloadable(i)) continue;
    if (S.checked[i]) chosen.push(i);
    else every = false;
  }
  try {
    await api.Start(every ? null : chosen);
  } catch (e) {
    toast('err', "Couldn't start", errText(e));
  }
}

export function retryFailed() {
  api.RetryFailed().catch((e) => toast('err', "Couldn't retry", errText(e)));
}

export function onJobAction(e) {
  const b = e.target.closest('[data-act]');
  if (!b || b.disabled) return;
  const quiet = () => {};
  switch (b.dataset.act) {
    case 'start':
      startDownload();
      break;
    case 'pause':
      api.Pause().catch(quiet);
      break;
    case 'resume':
      api.Resume().catch(quiet);
      break;
    case 'stop':
      api.Stop().catch(quiet);
      break;
    case 'retry':
      retryFailed();
      break;
    case 'folder':
      api.OpenDownloadFolder().catch((err) => toast('err', "Couldn't open the folder", errText(err)));
      break;
    default:
      break;
  }
}

export function onJobFinished(c) {
  const counts = c || {};
  const saved = (counts.done || 0) + (counts.skipped || 0);
  if (counts.failed > 0) {
    toast(
      'warn',
      'Finished with errors',
      fmtNum(saved) + ' saved, ' + fmtNum(counts.failed) + ' failed. Hover a failed file to see why.',
      { label: 'Retry failed', run: retryFailed },
      12000,
    );
  } else {
    toast(
      'ok',
      'Download complete',
      fmtNum(saved) + (saved === 1 ? ' file' : ' files') + ' saved.',
      {
        label: 'Open folder',
        run: () => api.OpenDownloadFolder().catch((e) => toast('err', "Couldn't open the folder", errText(e))),
      },
      12000,
    );
  }
}

// ---- parallel files ----

export function showParallel(n) {
  JOB.parallel = n;
  setText($('parValue'), String(n));
  $('parMinus').disabled = n <= PARALLEL_MIN;
  $('parPlus').disabled = n >= PARALLEL_MAX;
}

export function setParallel(n) {
  const v = Math.min(PARALLEL_MAX, Math.max(PARALLEL_MIN, Math.round(Number(n)) || PARALLEL_MIN));
  if (S.settings) S.settings.parallel = v;
  showParallel(v);
  api.SetParallel(v).catch((e) => toast('err', "Couldn't change", errText(e)));
}

// ---- speed limit ----

// The slider stop for a limit: the last (unlimited) for 0, else the nearest
// non-zero stop, the lower one winning a tie.
export function limitStop(kb) {
  if (!(kb > 0)) return LIMIT_STEPS.length - 1;
  let best = 0;
  let bestGap = Infinity;
  LIMIT_STEPS.forEach((s, k) => {
    if (!s) return;
    const gap = Math.abs(s - kb);
    if (gap < bestGap) {
      best = k;
      bestGap = gap;
    }
  });
  return best;
}

export function renderLimit(kb) {
  const v = Number(kb) > 0 ? Number(kb) : 0;
  const stop = limitStop(v);
  const slider = $('limitSlider');
  slider.value = String(stop);
  slider.style.setProperty('--fill', ((stop / (LIMIT_STEPS.length - 1)) * 100).toFixed(2) + '%');
  setText($('limitLabel'), v > 0 ? fmtSpeed(v * 1024) : 'Unlimited');
}

// Called by renderSettingsBits: the speed card follows the settings.
export function renderSpeedSettings(s) {
  renderLimit(s.speedLimitKB);
  if (s.parallel > 0) showParallel(Math.min(PARALLEL_MAX, Math.max(PARALLEL_MIN, s.parallel)));
}

// A slider drag sends only its last stop (200 ms after the last move); the
// exact dialog sends at once.
export function setLimit(kb, immediately) {
  const v = Math.max(0, Math.round(Number(kb)) || 0);
  if (S.settings) S.settings.speedLimitKB = v;
  renderLimit(v);
  clearTimeout(JOB.limitTimer);
  const send = () => api.SetSpeedLimit(v).catch((e) => toast('err', 'Could not set speed limit', errText(e)));
  if (immediately) send();
  else JOB.limitTimer = setTimeout(send, 200);
  drawGraph();
}

// Limit typed in the exact dialog → KiB/s: nothing, zero or less is unlimited;
// otherwise at least 32.
export function exactLimitKB(text, factor) {
  const v = parseFloat(text);
  if (!(v > 0)) return 0;
  return Math.max(32, Math.round((v * factor) / 1024));
}

export function openLimit() {
  const kb = (S.settings && S.settings.speedLimitKB) || 0;
  const mb = !(kb > 0) || kb >= 1024;
  $('limitUnit').value = mb ? '1048576' : '1024';
  $('limitValue').value = mb ? String(Number((kb / 1024).toFixed(2))) : String(kb);
  $('limitDialog').hidden = false;
  setTimeout(() => {
    const field = $('limitValue');
    field.focus();
    field.select();
  }, 30);
}

export function applyExactLimit() {
  setLimit(exactLimitKB($('limitValue').value, Number($('limitUnit').value) || 1024), true);
  closeLimit();
}

// ---- speed graph ----

export function graphTop(points, limit) {
  let top = Math.max(262144, ...points) * 1.15;
  if (limit * 1.12 > top) top = limit * 1.12;
  return top;
}

export function graphSize() {
  const cv = $('speedGraph');
  return cv ? { w: cv.clientWidth, h: cv.clientHeight } : { w: 0, h: 0 };
}

export function drawGraph(size) {
  const cv = $('speedGraph');
  if (!cv || S.phase !== 'job') return;
  const ratio = window.devicePixelRatio || 1;
  const { w, h } = size || graphSize();
  if (!w || !h) return;
  const pw = Math.round(w * ratio);
  const ph = Math.round(h * ratio);
  if (cv.width !== pw) cv.width = pw;
  if (cv.height !== ph) cv.height = ph;
  const ctx = cv.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);

  const dark = document.documentElement.dataset.theme !== 'light';
  // Colours come from the theme; reading them forces a style pass, so once per theme.
  if (!JOB.colors || JOB.colors.theme !== document.documentElement.dataset.theme) {
    const css = getComputedStyle(document.documentElement);
    JOB.colors = {
      theme: document.documentElement.dataset.theme,
      line: css.getPropertyValue('--line-strong').trim() || '#333',
      accent: css.getPropertyValue('--accent').trim() || '#eee',
      faint: css.getPropertyValue('--faint').trim() || '#777',
    };
  }
  const colors = JOB.colors;
  const points = S.speed.slice(-GRAPH_POINTS);
  const limit = ((S.settings && S.settings.speedLimitKB) || 0) * 1024;
  const top = graphTop(points, limit);
  const yOf = (v) => h - 2 - (v / top) * (h - 8);

  ctx.fillStyle = colors.line;
  ctx.fillRect(0, h - 1, w, 1);

  if (points.length >= 2) {
    const step = w / (GRAPH_POINTS - 1);
    const xOf = (k) => w - (points.length - 1 - k) * step;
    ctx.beginPath();
    ctx.moveTo(xOf(0), yOf(points[0]));
    for (let k = 1; k < points.length; k++) {
      const mid = (xOf(k - 1) + xOf(k)) / 2;
      ctx.bezierCurveTo(mid, yOf(points[k - 1]), mid, yOf(points[k]), xOf(k), yOf(points[k]));
    }
    ctx.lineWidth = 2;
    ctx.strokeStyle = colors.accent;
    ctx.stroke();
    ctx.lineTo(xOf(points.length - 1), h);
    ctx.lineTo(xOf(0), h);
    ctx.closePath();
    const fill = ctx.createLinearGradient(0, 0, 0, h);
    fill.addColorStop(0, dark ? 'rgba(255,255,255,0.16)' : 'rgba(0,0,0,0.14)');
    fill.addColorStop(1, dark ? 'rgba(255,255,255,0)' : 'rgba(0,0,0,0)');
    ctx.fillStyle = fill;
    ctx.fill();
  }

  let limitY = null;
  if (limit > 0) {
    limitY = yOf(limit);
    ctx.save();
    ctx.setLineDash([4, 4]);
    ctx.globalAlpha = 0.9;
    ctx.lineWidth = 1;
    ctx.strokeStyle = colors.faint;
    ctx.beginPath();
    ctx.moveTo(0, Math.round(limitY) + 0.5);
    ctx.lineTo(w, Math.round(limitY) + 0.5);
    ctx.stroke();
    ctx.restore();
  }
  JOB.graph = { top, points: points.length, limitY };
}

// The frame redraws the graph under this name on theme changes and resizes.
export function drawSpeed() {
  drawGraph();
}

export function bindTransfer() {
  $('jobActions').addEventListener('click', onJobAction);
  $('parMinus').addEventListener('click', (e) => lateClick(e) || setParallel((JOB.parallel || 3) - 1));
  $('parPlus').addEventListener('click', (e) => lateClick(e) || setParallel((JOB.parallel || 3) + 1));
  $('limitSlider').addEventListener('input', (e) => setLimit(LIMIT_STEPS[Number(e.target.value)] || 0));
  $('limitLabel').addEventListener('click', openLimit);
  $('limitApply').addEventListener('click', applyExactLimit);
  $('limitCancel').addEventListener('click', closeLimit);
  $('limitValue').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      applyExactLimit();
    }
  });
  // A press on the dimmed area (not the box) closes it.
  $('limitDialog').addEventListener('mousedown', (e) => {
    if (e.target === $('limitDialog')) closeLimit();
  });
  if (typeof on === 'function') {
    on('job:tick', applyTick);
    on('job:finished', onJobFinished);
  }
}

