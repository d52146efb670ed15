// Solvane Downloader's page. A classic script: its top-level names are global,
// so tests can reach `S` and the helpers by name. The native window injects
// `api` (commands), `on` (events) and `shell` before this runs.
'use strict';

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// State

const S = {
  settings: null,
  phase: 'empty',
  job: null,
  nodes: [],
  end: null,
  checked: null,
  expanded: null,
  agg: null,
  tick: null,
  state: 'idle',
  tab: 'all',
  search: '',
  rows: [],
  rowsDirty: true,
  speed: [],
  clipOffered: '',
  supportDraft: '',
};

const ROW_H = 42;
// Speed-limit stops in KB/s; 0 (the last) means unlimited.
const LIMIT_STEPS = [128, 256, 512, 1024, 2048, 3072, 5120, 8192, 10240, 15360, 20480, 30720, 51200, 102400, 0];

// Used when the application can't tell us its settings at start.
const FALLBACK_SETTINGS = {
  downloadDir: '',
  speedLimitKB: 0,
  parallel: 3,
  theme: 'dark',
  docsFormat: 'office',
  retries: 3,
  recentLinks: [],
};

// What AppInfo reported at start (termsVersion, shortVersion, …); empty when it failed.
let appInfo = {};

// First-run flow.
const OB = { page: 1 };

// Legal documents.
const DOC_NAMES = ['terms', 'privacy', 'disclaimer', 'licenses'];
const docCache = {};
let docShown = '';

// Update offer and news, as last pushed by the application.
const U = { info: null, toasted: '' };
const N = { list: [] };

function canEdit() {
  return S.state === 'ready' || S.state === 'stopped' || S.state === 'done';
}

function busy() {
  return S.state === 'running' || S.state === 'paused';
}

// ---------------------------------------------------------------------------
// Formatting

const BYTE_UNITS = ['KB', 'MB', 'GB', 'TB'];

function isNum(v) {
  return typeof v === 'number' && !Number.isNaN(v);
}

function fmtBytes(b) {
  if (!isNum(b) || b < 0 || !Number.isFinite(b)) return '—';
  if (b < 1024) return Math.floor(b) + ' B';
  let v = b;
  let unit = -1;
  do {
    v /= 1024;
    unit++;
  } while (v >= 1024 && unit < BYTE_UNITS.length - 1);
  let decimals = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  // Rounding may carry into the next band: 99.999 KB is 100 KB, 1023.9 KB is 1.00 MB.
  const shown = Number(v.toFixed(decimals));
  if (shown >= 1024 && unit < BYTE_UNITS.length - 1) {
    v /= 1024;
    unit++;
    decimals = 2;
  } else if (shown >= 100) {
    decimals = 0;
  } else if (shown >= 10) {
    decimals = 1;
  }
  return v.toFixed(decimals) + ' ' + BYTE_UNITS[unit];
}

function fmtSpeed(bps) {
  if (!(bps >= 1)) return '0 B/s';
  return fmtBytes(Math.round(bps)) + '/s';
}

function pad2(n) {
  return (n < 10 ? '0' : '') + n;
}

function fmtDur(sec) {
  if (!isNum(sec) || sec < 0 || !Number.isFinite(sec)) return '—';
  const t = Math.round(sec);
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  if (h > 99) return '> 99h';
  if (h > 0) return h + 'h ' + pad2(m) + 'm';
  if (m > 0) return m + 'm ' + pad2(s) + 's';
  return s + 's';
}

function fmtNum(n) {
  return Number(n || 0).toLocaleString();
}

// The text of a rejected bridge call (normally already a sentence).
function errText(e) {
  let t;
  if (typeof e === 'string') t = e;
  else if (e && typeof e.message === 'string' && e.message) t = e.message;
  else t = String(e);
  t = t.trim();
  return t ? t.charAt(0).toUpperCase() + t.slice(1) : t;
}

const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function esc(text) {
  return String(text == null ? '' : text).replace(/[&<>"']/g, (c) => ESC_MAP[c]);
}

// ---------------------------------------------------------------------------
// File kinds

const KIND_EXT = {};
(() => {
  const table = {
    video: 'mp4 mkv mov avi webm m4v wmv flv mpg mpeg 3gp m2ts vob',
    image: 'jpg jpeg png gif webp bmp svg heic heif tif tiff raw cr2 nef psd ico avif',
    audio: 'mp3 wav flac aac m4a ogg opus wma aiff',
    archive: 'zip rar 7z tar gz tgz bz2 xz iso dmg',
    pdf: 'pdf',
    doc: 'doc docx odt rtf txt md pages epub',
    sheet: 'xls xlsx csv ods numbers',
    slides: 'ppt pptx odp key',
    code: 'js ts py go java c cpp h cs html css json xml sh rb php rs kt swift sql yml yaml ipynb',
    app: 'exe msi apk bat cmd',
  };
  for (const [kind, exts] of Object.entries(table)) {
    for (const ext of exts.split(' ')) KIND_EXT[ext] = kind;
  }
})();

const KIND_ICON = {
  folder: 'folder',
  doc: 'doc',
  sheet: 'sheet',
  slides: 'slides',
  video: 'video',
  image: 'image',
  audio: 'audio',
  archive: 'archive',
  pdf: 'pdf',
  code: 'code',
  app: 'app',
  file: 'file',
};

// A row is a scanned node: n (name), f (folder flag), m (MIME type).
function kindOf(row) {
  if (row.f) return 'folder';
  const mime = row.m || '';
  if (mime.endsWith('.document')) return 'doc';
  if (mime.endsWith('.spreadsheet')) return 'sheet';
  if (mime.endsWith('.presentation')) return 'slides';
  const name = row.n || '';
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return 'file';
  return Object.prototype.hasOwnProperty.call(KIND_EXT, name.slice(dot + 1).toLowerCase())
    ? KIND_EXT[name.slice(dot + 1).toLowerCase()]
    : 'file';
}

// Folders take the theme's folder colour, everything else its file colour.
function KIND_COLOR(kind) {
  return kind === 'folder' ? 'var(--folder)' : 'var(--file)';
}

// ---------------------------------------------------------------------------
// Icons: 24 × 24 grid, 2 px round strokes; play, pause and stop are filled.

const FILE_OUTLINE = '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>';

const ICONS = {
  link:
    '<path d="M10 14a4 4 0 0 0 5.66 0l3-3a4 4 0 0 0-5.66-5.66l-1 1"/>' +
    '<path d="M14 10a4 4 0 0 0-5.66 0l-3 3a4 4 0 0 0 5.66 5.66l1-1"/>',
  clipboard:
    '<rect x="8" y="3" width="8" height="4" rx="1"/>' +
    '<path d="M16 5h2a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2h2"/>',
  search: '<circle cx="11" cy="11" r="7"/><path d="M20 20l-4-4"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  folderOpen:
    '<path d="M3 17V7a2 2 0 0 1 2-2h4l2 2h6a2 2 0 0 1 2 2v1"/>' +
    '<path d="M3 17l2.5-5.7A2 2 0 0 1 7.3 10H21l-2.5 7.6A2 2 0 0 1 16.6 19H5a2 2 0 0 1-2-2z"/>',
  file: FILE_OUTLINE,
  doc: FILE_OUTLINE + '<path d="M9 9h1M9 13h6M9 17h6"/>',
  pdf: FILE_OUTLINE + '<path d="M9.5 18v-6h2a2 2 0 0 1 0 4h-2"/>',
  sheet: FILE_OUTLINE + '<path d="M8 12h8v6H8zM8 15h8M12 12v6"/>',
  slides: FILE_OUTLINE + '<rect x="8" y="11.5" width="8" height="6" rx="1"/>',
  video: '<rect x="3" y="6" width="13" height="12" rx="2"/><path d="M16 10.5l5-3v9l-5-3"/>',
  image: '<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="2"/><path d="M21 15l-5-5-10 10"/>',
  audio: '<path d="M9 18V6l11-2v12"/><circle cx="6.5" cy="18" r="2.5"/><circle cx="17.5" cy="16" r="2.5"/>',
  archive:
    '<rect x="3" y="4" width="18" height="5" rx="1"/>' +
    '<path d="M5 9v9a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V9M10 13h4"/>',
  code: '<path d="M8 7l-5 5 5 5M16 7l5 5-5 5M13.5 4l-3 16"/>',
  app: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M3 9h18M6.5 6.5h.01M9.5 6.5h.01"/>',
  play: '<path d="M7 4.8v14.4a1.2 1.2 0 0 0 1.8 1l11.4-7.2a1.2 1.2 0 0 0 0-2L8.8 3.8A1.2 1.2 0 0 0 7 4.8z"/>',
  pause: '<rect x="5.5" y="4" width="4.5" height="16" rx="1.3"/><rect x="14" y="4" width="4.5" height="16" rx="1.3"/>',
  stop: '<rect x="5" y="5" width="14" height="14" rx="2.5"/>',
  retry:
    '<path d="M3.5 12a8.5 8.5 0 0 1 14.8-5.7L20.5 8.5"/><path d="M20.5 3.5v5h-5"/>' +
    '<path d="M20.5 12a8.5 8.5 0 0 1-14.8 5.7L3.5 15.5"/><path d="M3.5 20.5v-5h5"/>',
  settings:
    '<path d="M4 6h9M17 6h3M4 12h3M11 12h9M4 18h11M19 18h1"/>' +
    '<circle cx="15" cy="6" r="2"/><circle cx="9" cy="12" r="2"/><circle cx="17" cy="18" r="2"/>',
  sun:
    '<circle cx="12" cy="12" r="4"/>' +
    '<path d="M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4"/>',
  moon: '<path d="M20 14.5A8 8 0 0 1 9.5 4 8.5 8.5 0 1 0 20 14.5z"/>',
  monitor: '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M9 20h6M12 16v4"/>',
  chevron: '<path d="M9 6l6 6-6 6"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  checkCircle: '<circle cx="12" cy="12" r="9"/><path d="M8 12.5l2.8 2.8L16 9.8"/>',
  x: '<path d="M6 6l12 12M18 6L6 18"/>',
  xCircle: '<circle cx="12" cy="12" r="9"/><path d="M9 9l6 6M15 9l-6 6"/>',
  alert:
    '<path d="M10.3 4.3L2.7 17.5a2 2 0 0 0 1.7 3h15.2a2 2 0 0 0 1.7-3L13.7 4.3a2 2 0 0 0-3.4 0z"/>' +
    '<path d="M12 9.5v4M12 17h.01"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 7.8h.01"/>',
  eye: '<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>',
  eyeOff:
    '<path d="M4 4l16 16"/>' +
    '<path d="M9.9 5.2A10 10 0 0 1 12 5c6.4 0 10 7 10 7a17 17 0 0 1-2.6 3.4M6.6 6.6C3.7 8.4 2 12 2 12s3.6 7 10 7a9.6 9.6 0 0 0 5.4-1.6"/>' +
    '<path d="M10 10a3 3 0 0 0 4 4"/>',
  key: '<circle cx="8" cy="15" r="4"/><path d="M11 12l9-9M16 7l3 3M14 9l2 2"/>',
  zap: '<path d="M13 2L4 14h7l-1 8 9-12h-7z"/>',
  layers: '<path d="M12 3l9 5-9 5-9-5z"/><path d="M3 12.5l9 5 9-5"/><path d="M3 16.5l9 5 9-5"/>',
  download: '<path d="M12 3v12M7 10l5 5 5-5M4 20h16"/>',
  hardDrive:
    '<rect x="3" y="13" width="18" height="7" rx="2"/>' +
    '<path d="M5.5 13l2.1-6.6A2 2 0 0 1 9.5 5h5a2 2 0 0 1 1.9 1.4L18.5 13M7 16.5h.01M10 16.5h.01"/>',
  minus: '<path d="M5 12h14"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>',
  expand: '<path d="M7 9l5-5 5 5M7 15l5 5 5-5"/>',
  collapse: '<path d="M7 4l5 5 5-5M7 20l5-5 5 5"/>',
  reveal:
    '<path d="M14 4h6v6M20 4l-8 8"/>' +
    '<path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4"/>',
  history: '<path d="M3.5 12a8.5 8.5 0 1 0 2.6-6.1L3.5 8.5"/><path d="M3.5 3.5v5h5M12 7.5V12l3 2"/>',
  skip: '<path d="M5 5l10 7-10 7z"/><path d="M19 5v14"/>',
  ban: '<circle cx="12" cy="12" r="9"/><path d="M5.6 5.6l12.8 12.8"/>',
  help: '<circle cx="12" cy="12" r="9"/><path d="M9.5 9.5a2.5 2.5 0 0 1 4.9.7c0 1.7-2.4 2.3-2.4 3.8M12 17h.01"/>',
  mail: '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3.5 7l8.5 6 8.5-6"/>',
  send: '<path d="M21 3L10 14"/><path d="M21 3l-7 18-4-7-7-4z"/>',
  shield: '<path d="M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6z"/>',
  bell: '<path d="M6 16v-5a6 6 0 0 1 12 0v5l2 2H4z"/><path d="M10 20.5a2 2 0 0 0 4 0"/>',
  megaphone: '<path d="M4 10v4h3l10 5V5L7 10H4z"/><path d="M7 14l1.2 5h3l-1-4.2"/><path d="M20.5 10v4"/>',
};

const FILLED_ICONS = new Set(['play', 'pause', 'stop']);

// The markup of one icon; a name outside the set gives an empty one.
function icon(name) {
  const body = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : '';
  const paint = FILLED_ICONS.has(name)
    ? 'fill="currentColor" stroke="none"'
    : 'fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"';
  return `<svg class="ic" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false" ${paint}>${body}</svg>`;
}

// Puts the icon named by data-icon at the start of each element, once.
function hydrateIcons(root) {
  const scope = root || document;
  const els = [];
  if (scope.nodeType === 1 && scope.hasAttribute('data-icon')) els.push(scope);
  els.push(...scope.querySelectorAll('[data-icon]'));
  for (const el of els) {
    if (el.dataset.iconDone) continue;
    el.dataset.iconDone = '1';
    el.insertAdjacentHTML('afterbegin', icon(el.dataset.icon));
  }
}

// ---------------------------------------------------------------------------
// Toasts

const TOAST_ICON = { ok: 'checkCircle', err: 'xCircle', warn: 'alert', info: 'info' };

// action: { label, run } or nothing. duration 0 keeps it until closed.
// Returns a function that closes the toast.
function toast(kind, title, message, action, duration) {
  if (!TOAST_ICON[kind]) kind = 'info';
  const ms = duration == null ? 5000 : duration;
  const el = document.createElement('div');
  el.className = 'toast toast-' + kind;
  el.setAttribute('role', kind === 'err' ? 'alert' : 'status');
  el.innerHTML =
    `<span class="toast-icon">${icon(TOAST_ICON[kind])}</span>` +
    `<div class="toast-text"><div class="toast-title">${esc(title)}</div>` +
    (message ? `<div class="toast-msg">${esc(message)}</div>` : '') +
    '</div>' +
    (action ? `<button type="button" class="toast-action">${esc(action.label)}</button>` : '') +
    `<button type="button" class="toast-close" title="Dismiss">${icon('x')}</button>`;

  let timer = 0;
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    clearTimeout(timer);
    el.classList.add('leaving');
    setTimeout(() => el.remove(), 200);
  };
  if (action) {
    el.querySelector('.toast-action').addEventListener('click', () => {
      close();
      action.run();
    });
  }
  el.querySelector('.toast-close').addEventListener('click', close);
  $('toasts').appendChild(el);
  if (ms > 0) timer = setTimeout(close, ms);
  return close;
}

// ---------------------------------------------------------------------------
// Phases

function setPhase(phase) {
  S.phase = phase;
  $('emptyState').hidden = phase !== 'empty';
  $('scanCard').hidden = phase !== 'scanning';
  $('jobSection').hidden = phase !== 'job';
  const scanBtn = $('scanBtn');
  if (scanBtn) scanBtn.disabled = phase === 'scanning';
  if (phase === 'job') {
    requestAnimationFrame(() => {
      renderList();
      drawSpeed();
    });
  }
}

// The file list and the speed graph belong to the job screens; until they are
// drawn these have nothing to paint.
function renderList() {}
function drawSpeed() {}

// Offers a Drive link found on the clipboard; the link card draws the hint.
function offerClipboard() {}

// ---------------------------------------------------------------------------
// Theme

const darkScheme = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

function resolveTheme(theme) {
  if (theme === 'light') return 'light';
  if (theme === 'system') return darkScheme && !darkScheme.matches ? 'light' : 'dark';
  return 'dark';
}

function applyTheme(theme) {
  const resolved = resolveTheme(theme);
  document.documentElement.dataset.theme = resolved;
  const btn = $('themeBtn');
  const dark = resolved === 'dark';
  btn.innerHTML = icon(dark ? 'sun' : 'moon');
  btn.dataset.icon = dark ? 'sun' : 'moon';
  btn.dataset.iconDone = '1';
  btn.title = dark ? 'Switch to light theme' : 'Switch to dark theme';
  drawSpeed();
}

function onSystemScheme() {
  if (S.settings && S.settings.theme === 'system') applyTheme('system');
}

function toggleTheme() {
  const next = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
  applyTheme(next);
  saveSettings({ theme: next });
}

// ---------------------------------------------------------------------------
// Settings

let savedTimer = 0;

// Lays patch over a copy of the settings and saves it; the application answers
// with the record it stored (repaired), which becomes ours. True when saved.
async function saveSettings(patch) {
  const next = Object.assign({}, S.settings || FALLBACK_SETTINGS, patch);
  let saved = false;
  try {
    S.settings = await api.SaveSettings(next);
    saved = true;
    showSaved();
  } catch (e) {
    toast('err', 'Could not save settings', errText(e));
  }
  renderSettingsBits();
  return saved;
}

function showSaved() {
  const note = $('savedNote');
  note.classList.add('show');
  clearTimeout(savedTimer);
  savedTimer = setTimeout(() => note.classList.remove('show'), 1400);
}

// Marks the button of a switch whose data-value equals value.
function setSeg(seg, value) {
  if (!seg) return;
  for (const b of seg.querySelectorAll('[data-value]')) {
    const on = b.dataset.value === String(value);
    b.classList.toggle('selected', on);
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
}

// Brings every settings control on the page in line with S.settings.
function renderSettingsBits() {
  const s = S.settings || FALLBACK_SETTINGS;
  for (const el of document.querySelectorAll('[data-setting-text="downloadDir"]')) {
    el.textContent = s.downloadDir || '';
    el.title = s.downloadDir || '';
  }
  for (const seg of document.querySelectorAll('.seg[data-setting]')) {
    setSeg(seg, s[seg.dataset.setting]);
  }
  for (const el of document.querySelectorAll('[data-dir-control]')) el.disabled = busy();
}

// ---------------------------------------------------------------------------
// Drawer and dialogs (their contents come with the settings, support, speed
// and update screens; the frame opens and closes them)

function drawerOpen() {
  return $('drawer').classList.contains('open');
}

function openDrawer() {
  $('scrim').classList.add('show');
  $('drawer').classList.add('open');
  $('drawer').setAttribute('aria-hidden', 'false');
}

function closeDrawer() {
  $('drawer').classList.remove('open');
  $('drawer').setAttribute('aria-hidden', 'true');
  $('scrim').classList.remove('show');
}

function openSupport() {
  $('supportDialog').hidden = false;
}

function closeSupport() {
  $('supportDialog').hidden = true;
}

function closeLimit() {
  $('limitDialog').hidden = true;
}

function updateOffered(info) {
  return !!info && ['available', 'downloading', 'installing', 'failed'].includes(info.state);
}

function renderUpdate(info) {
  U.info = info;
  const pill = $('updatePill');
  pill.hidden = !updateOffered(info);
  if (!pill.hidden) {
    $('updatePillText').textContent =
      info.state === 'downloading'
        ? 'Updating ' + Math.round(info.progress || 0) + '%'
        : 'Update to ' + info.version;
  }
}

function openUpdate() {
  if (!U.info) return;
  $('updateDialog').hidden = false;
}

// A mandatory update can't be put off unless it failed; nothing closes while
// the installer is being fetched or started.
function closeUpdate() {
  const info = U.info;
  if (info) {
    if (info.mandatory && info.state !== 'failed') return false;
    if (info.state === 'downloading' || info.state === 'installing') return false;
  }
  $('updateDialog').hidden = true;
  return true;
}

function renderNotices(list) {
  N.list = Array.isArray(list) ? list : [];
  const unseen = N.list.filter((n) => !n.dismissed && !n.seen).length;
  const dot = $('bellDot');
  dot.hidden = unseen === 0;
  dot.textContent = unseen > 9 ? '9+' : String(unseen);
  $('bellBtn').title = unseen ? unseen + ' new from Solvane' : 'News from Solvane';
}

function newsOpen() {
  return !$('newsPanel').hidden;
}

function toggleNews(open) {
  $('newsPanel').hidden = !open;
  $('bellBtn').classList.toggle('active', open);
}

// ---------------------------------------------------------------------------
// Legal documents

function docOpen() {
  return !$('docDialog').hidden;
}

async function openDoc(name) {
  if (!DOC_NAMES.includes(name)) return;
  docShown = name;
  $('docDialog').hidden = false;
  for (const tab of document.querySelectorAll('.doc-tab')) {
    const on = tab.dataset.doc === name;
    tab.classList.toggle('selected', on);
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  const body = $('docBody');
  if (!Object.prototype.hasOwnProperty.call(docCache, name)) {
    body.innerHTML = '<p class="muted">Loading…</p>';
    let html;
    try {
      html = renderMd(await pageText('legal/' + name + '.md'));
    } catch (e) {
      if (docShown === name) {
        body.innerHTML =
          '<p class="doc-error">This document could not be opened. Please reinstall Solvane Downloader.</p>';
      }
      return;
    }
    docCache[name] = html;
    // Another tab may have been chosen while this one loaded.
    if (docShown !== name || !docOpen()) return;
  }
  body.innerHTML = docCache[name];
  body.scrollTop = 0;
}

function closeDoc() {
  $('docDialog').hidden = true;
  docShown = '';
}

// One of the page's own files as text.
async function pageText(path) {
  const r = await fetch(path, { cache: 'no-store' });
  // Files of the app: scheme may come back without an HTTP status.
  if (!r.ok && r.status !== 0) throw new Error('HTTP ' + r.status);
  return r.text();
}

// Inline Markdown: `code`, [text](address) shown as its text, **bold**, *italic*.
function mdInline(text) {
  return text
    .split(/(`[^`]+`)/)
    .map((part) => {
      if (part.length > 2 && part.startsWith('`') && part.endsWith('`')) {
        return '<code>' + esc(part.slice(1, -1)) + '</code>';
      }
      return esc(part)
        .replace(/\[([^\]]+)\]\([^)\s]*\)/g, '$1')
        .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
        .replace(/(^|[^*\w])\*(?=\S)(.+?)\*(?!\w)/g, '$1<em>$2</em>');
    })
    .join('');
}

// The Markdown the legal documents are written in: headings (#, ##, ###),
// paragraphs, "- " lists, fenced code blocks and inline marks.
function renderMd(md) {
  const out = [];
  let para = null; // { slot, lines }
  let list = null; // { slot, items }
  let code = null; // lines of an open fence

  const endPara = () => {
    if (!para) return;
    const text = para.lines.join(' ');
    const cls = text.startsWith('Solvane Downloader · ') ? ' class="doc-meta"' : '';
    out[para.slot] = `<p${cls}>${mdInline(text)}</p>`;
    para = null;
  };
  const endList = () => {
    if (!list) return;
    out[list.slot] = '<ul>' + list.items.map((i) => `<li>${mdInline(i)}</li>`).join('') + '</ul>';
    list = null;
  };

  for (const line of String(md).replace(/\r/g, '').split('\n')) {
    if (code) {
      if (line.startsWith('```')) {
        out.push('<pre><code>' + esc(code.join('\n')) + '</code></pre>');
        code = null;
      } else {
        code.push(line);
      }
      continue;
    }
    if (line.startsWith('```')) {
      endPara();
      endList();
      code = [];
      continue;
    }
    const h = /^(#{1,3}) (.*)$/.exec(line);
    if (h) {
      endPara();
      endList();
      const n = h[1].length;
      out.push(`<h${n}>${mdInline(h[2].trim())}</h${n}>`);
      continue;
    }
    if (line.startsWith('- ')) {
      endPara();
      if (!list) list = { slot: out.push('') - 1, items: [] };
      list.items.push(line.slice(2).trim());
      continue;
    }
    if (!line.trim()) {
      endPara();
      endList();
      continue;
    }
    if (!para) para = { slot: out.push('') - 1, lines: [] };
    para.lines.push(line.trim());
  }
  // A code block still open at the end is dropped.
  endPara();
  endList();
  return out.join('');
}

// ---------------------------------------------------------------------------
// First run and terms

function onboarding(on) {
  document.documentElement.classList.toggle('onboarding', !!on);
}

// An error line: text shows it, empty text hides it.
function formError(id, text) {
  const el = $(id);
  if (!el) return;
  const msg = el.querySelector('.form-error-text') || el;
  msg.textContent = text || '';
  el.hidden = !text;
}

function setupNeeded() {
  return !$('welcome').hidden || !$('termsUpdate').hidden;
}

function focusSoon(id) {
  setTimeout(() => {
    const el = $(id);
    if (el && !el.closest('[hidden]')) el.focus();
  }, 60);
}

function openWelcome() {
  $('obAgree').checked = false;
  $('obAgreeLine').classList.remove('invalid');
  formError('obError', '');
  onboarding(true);
  $('welcome').hidden = false;
  showObPage(1);
  focusSoon('obStart');
}

function showObPage(n) {
  OB.page = n;
  for (const page of document.querySelectorAll('.ob-page')) page.hidden = Number(page.dataset.page) !== n;
  document.querySelectorAll('.ob-dot').forEach((dot, i) => dot.classList.toggle('current', i === n - 1));
  if (n === 3) focusSoon('obDone');
}

async function obContinue() {
  if (!$('obAgree').checked) {
    $('obAgreeLine').classList.add('invalid');
    formError('obError', 'Please accept the Terms and Conditions, Privacy Policy and Disclaimer to continue.');
    return;
  }
  const btn = $('obContinue');
  btn.disabled = true;
  try {
    S.settings = await api.AcceptTerms();
    formError('obError', '');
    renderSettingsBits();
    showObPage(3);
  } catch (e) {
    formError('obError', errText(e));
  } finally {
    btn.disabled = false;
  }
}

function focusLinkField() {
  const f = $('linkInput');
  if (f) f.focus();
}

function obFinish() {
  $('welcome').hidden = true;
  onboarding(false);
  focusLinkField();
  offerClipboard();
}

function openTermsUpdate() {
  onboarding(true);
  formError('tuError', '');
  $('termsUpdate').hidden = false;
  focusSoon('tuAccept');
}

async function acceptTermsUpdate() {
  const btn = $('tuAccept');
  btn.disabled = true;
  try {
    S.settings = await api.AcceptTerms();
    renderSettingsBits();
    $('termsUpdate').hidden = true;
    onboarding(false);
    offerClipboard();
  } catch (e) {
    formError('tuError', errText(e));
  } finally {
    btn.disabled = false;
  }
}

// ---------------------------------------------------------------------------
// Keys

function isTextField(el) {
  if (!el) return false;
  if (el.isContentEditable || el.tagName === 'TEXTAREA') return true;
  if (el.tagName !== 'INPUT') return false;
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(el.type);
}

function onKeyDown(e) {
  if (e.key === 'Escape') {
    // Only the topmost overlay closes; the first run can't be skipped.
    if (docOpen()) closeDoc();
    else if (setupNeeded()) return;
    else if (newsOpen()) toggleNews(false);
    else if (!$('updateDialog').hidden) closeUpdate();
    else if (!$('supportDialog').hidden) closeSupport();
    else if (!$('limitDialog').hidden) closeLimit();
    else if (drawerOpen()) closeDrawer();
    else return;
    e.preventDefault();
    return;
  }
  const paste = (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (e.key === 'v' || e.key === 'V');
  if (paste) {
    if (setupNeeded() || !$('supportDialog').hidden) return;
    if (isTextField(document.activeElement)) return;
    const f = $('linkInput');
    if (!f) return;
    // Let the paste itself go on: it lands in the field that now has the focus.
    f.value = '';
    f.focus();
  }
}

// ---------------------------------------------------------------------------
// Wiring and start-up

function onDocClick(e) {
  const doc = e.target.closest && e.target.closest('[data-doc]');
  if (doc) {
    e.preventDefault();
    openDoc(doc.dataset.doc);
    return;
  }
  if (newsOpen() && !e.target.closest('#bellWrap')) toggleNews(false);
}

function bindUI() {
  document.addEventListener('click', onDocClick);
  document.addEventListener('keydown', onKeyDown);

  $('themeBtn').addEventListener('click', toggleTheme);
  $('settingsBtn').addEventListener('click', openDrawer);
  $('drawerClose').addEventListener('click', closeDrawer);
  $('scrim').addEventListener('click', closeDrawer);
  $('helpBtn').addEventListener('click', openSupport);
  $('supportClose').addEventListener('click', closeSupport);
  $('bellBtn').addEventListener('click', () => toggleNews(!newsOpen()));
  $('newsClose').addEventListener('click', () => toggleNews(false));
  $('updatePill').addEventListener('click', openUpdate);

  $('docClose').addEventListener('click', closeDoc);
  // A press on the dimmed area (not the box) closes the viewer.
  $('docDialog').addEventListener('mousedown', (e) => {
    if (e.target === $('docDialog')) closeDoc();
  });

  $('obStart').addEventListener('click', () => showObPage(2));
  $('obBack').addEventListener('click', () => showObPage(1));
  $('obContinue').addEventListener('click', obContinue);
  $('obDone').addEventListener('click', obFinish);
  $('obAgree').addEventListener('change', () => {
    $('obAgreeLine').classList.remove('invalid');
    formError('obError', '');
  });
  $('tuAccept').addEventListener('click', acceptTermsUpdate);
  $('tuQuit').addEventListener('click', () => shell.Quit());

  if (darkScheme) {
    if (darkScheme.addEventListener) darkScheme.addEventListener('change', onSystemScheme);
    else darkScheme.addListener(onSystemScheme);
  }
  window.addEventListener('resize', () => {
    S.rowsDirty = true;
    requestAnimationFrame(() => {
      renderList();
      drawSpeed();
    });
  });

  if (typeof on === 'function') {
    on('cloud:update', renderUpdate);
    on('cloud:notices', renderNotices);
  }
}

function showAppInfo(info) {
  appInfo = info || {};
  $('aboutVersion').textContent = info ? 'Version ' + info.shortVersion + ' · ' + info.language : '';
  $('aboutSlogan').textContent = (info && info.slogan) || '';
  $('aboutRights').textContent = (info && info.copyright) || '';
  if (info && info.slogan) $('obSlogan').textContent = info.slogan;
}

async function init() {
  hydrateIcons(document);
  bindUI();

  let settings = null;
  let info = null;
  try {
    [settings, info] = await Promise.all([api.GetSettings(), api.AppInfo()]);
  } catch (e) {
    settings = null;
  }
  S.settings = settings || Object.assign({}, FALLBACK_SETTINGS, { recentLinks: [] });
  showAppInfo(info);

  applyTheme(S.settings.theme);
  renderSettingsBits();
  setPhase('empty');

  api.GetUpdate().then(renderUpdate, () => {});
  api.GetNotices().then(renderNotices, () => {});

  if (!S.settings.termsAccepted) openWelcome();
  else if (appInfo.termsVersion && S.settings.termsAccepted !== appInfo.termsVersion) openTermsUpdate();
  else offerClipboard();
}

init();
