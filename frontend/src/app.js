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
// installError: InstallUpdate's refusal, shown until the dialog opens again.
const U = { info: null, toasted: '', installError: '' };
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

// renderList, drawSpeed and offerClipboard come with the link card, the file
// list and the transfer view below.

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
  renderSpeedSettings(s);
  renderDrawerBits(s);
}

// ---------------------------------------------------------------------------
// Drawer and dialogs (their contents come with the settings, support, speed
// and update screens; the frame opens and closes them)

function drawerOpen() {
  return $('drawer').classList.contains('open');
}

function openDrawer() {
  // A key typed earlier and not saved is dropped: the field shows what is stored.
  $('apiKey').value = (S.settings && S.settings.apiKey) || '';
  setKeyShown(false);
  $('keyResult').hidden = true;
  $('scrim').classList.add('show');
  $('drawer').classList.add('open');
  $('drawer').setAttribute('aria-hidden', 'false');
  focusSoon('drawerClose');
}

function closeDrawer() {
  const had = $('drawer').contains(document.activeElement);
  $('drawer').classList.remove('open');
  $('drawer').setAttribute('aria-hidden', 'true');
  $('scrim').classList.remove('show');
  if (had) $('settingsBtn').focus();
}

function openSupport() {
  formError('supportError', '');
  for (const id of SUPPORT_FIELDS) $(id).classList.remove('invalid');
  $('supportForm').hidden = false;
  $('supportDone').hidden = true;
  $('supMessage').value = S.supportDraft || '';
  $('supportDialog').hidden = false;
  focusSoon('supName');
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
  if (!info || typeof info !== 'object') return;
  U.info = info;
  const offered = updateOffered(info);
  const pill = $('updatePill');
  pill.hidden = !offered;
  if (offered) {
    $('updatePillText').textContent =
      info.state === 'downloading'
        ? 'Updating ' + Math.round(info.progress || 0) + '%'
        : 'Update to ' + info.version;
  }
  $('updStatus').textContent = offered
    ? 'Version ' + info.version + ' is available'
    : info.checked
      ? "You're up to date"
      : 'Checks for updates automatically';
  if (!$('updateDialog').hidden) renderUpdateDialog();
  if (info.state === 'available' && info.mandatory) {
    if ($('updateDialog').hidden) openUpdate();
  } else if (info.state === 'available' && info.version !== U.toasted) {
    // Once per version while the page lives.
    U.toasted = info.version;
    toast(
      'info',
      'Version ' + info.version + ' is available',
      'Update in one click. Your downloads and settings stay as they are.',
      { label: "See what's new", run: openUpdate },
      9000,
    );
  }
}

function openUpdate() {
  if (!U.info) return;
  U.installError = '';
  $('updateDialog').hidden = false;
  renderUpdateDialog();
  focusSoon($('updGo').disabled ? 'updLater' : 'updGo');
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
  N.list = Array.isArray(list) ? list.filter((n) => n && typeof n === 'object') : [];
  const open = openNotices();
  const unseen = open.filter((n) => !n.seen).length;
  const dot = $('bellDot');
  dot.hidden = unseen === 0;
  dot.textContent = unseen > 9 ? '9+' : String(unseen);
  $('bellBtn').title = unseen ? unseen + ' new from Solvane' : 'News from Solvane';
  $('newsList').innerHTML = open.length
    ? open.map(noticeItem).join('')
    : '<p class="muted news-empty">No news right now.</p>';
  renderBanner(open);
}

function newsOpen() {
  return !$('newsPanel').hidden;
}

function toggleNews(open) {
  $('newsPanel').hidden = !open;
  $('bellBtn').classList.toggle('active', open);
  $('bellBtn').setAttribute('aria-expanded', open ? 'true' : 'false');
  if (!open) return;
  // Opening the panel counts as having seen everything in it.
  const ids = openNotices()
    .filter((n) => !n.seen)
    .map((n) => n.id);
  if (ids.length) api.MarkNoticesSeen(ids).catch(() => {});
}

// ---------------------------------------------------------------------------
// ---- settings drawer ----

// The drawer's retries list and toggles (the switches go through setSeg).
function renderDrawerBits(s) {
  const retries = $('setRetries');
  if (retries) {
    // Values the list doesn't offer (4, 6 to 10) show as "3 times" and stay stored.
    retries.value = [0, 1, 2, 3, 5].includes(s.retries) ? String(s.retries) : '3';
    retries.dataset.shown = retries.value;
  }
  for (const box of document.querySelectorAll('[data-setting-check]')) {
    const v = s[box.dataset.settingCheck];
    box.checked = v === undefined ? box.dataset.settingCheck === 'preventSleep' : !!v;
  }
}

// A press on one button of a settings switch.
function onSegPress(btn) {
  const seg = btn.closest('.seg[data-setting]');
  if (!seg || !seg.closest('#drawer')) return;
  const field = seg.dataset.setting;
  const raw = btn.dataset.value;
  const value = field === 'overwrite' ? raw === 'true' : raw;
  const current = (S.settings || FALLBACK_SETTINGS)[field];
  if (current === value) return;
  if (field === 'theme') {
    // The page changes at once; the save follows.
    applyTheme(value);
    saveSettings({ theme: value });
    return;
  }
  saveSettings({ [field]: value }).then((saved) => {
    if (saved && field === 'docsFormat' && S.phase === 'job') {
      toast('info', 'Applies to the next scan', 'Scan the link again to save Docs in the new format.');
    }
  });
}

// Changes the download folder through the folder picker; the application
// saves it itself.
async function chooseDir() {
  if (busy()) return;
  try {
    const dir = await api.ChooseFolder();
    if (dir) {
      S.settings = Object.assign({}, S.settings || FALLBACK_SETTINGS, { downloadDir: dir });
      renderSettingsBits();
    }
  } catch (e) {
    toast('err', "Couldn't change folder", errText(e));
  }
}

// The link card's "Open": the job's own folder once there is a job, else the
// download folder.
function openDirButton() {
  const call = S.phase === 'job' ? api.OpenDownloadFolder() : api.OpenPath('');
  call.catch(() => {});
}

function keyResult(ok, text) {
  const el = $('keyResult');
  el.className = 'key-result ' + (ok ? 'ok' : 'bad');
  el.textContent = text;
  el.hidden = false;
}

function setKeyShown(plain) {
  const field = $('apiKey');
  const btn = $('keyShow');
  field.type = plain ? 'text' : 'password';
  btn.innerHTML = icon(plain ? 'eyeOff' : 'eye');
  btn.title = plain ? 'Hide' : 'Show';
  btn.setAttribute('aria-label', plain ? 'Hide the key' : 'Show the key');
}

async function testKey() {
  const btn = $('keyTest');
  btn.disabled = true;
  btn.textContent = 'Testing…';
  try {
    keyResult(true, await api.TestAPIKey($('apiKey').value));
  } catch (e) {
    keyResult(false, errText(e));
  } finally {
    btn.disabled = false;
    btn.textContent = 'Test';
  }
}

async function saveKey() {
  const key = $('apiKey').value.trim();
  if (await saveSettings({ apiKey: key })) {
    $('apiKey').value = (S.settings && S.settings.apiKey) || '';
    keyResult(true, key ? 'Saved. It will be used from the next scan.' : 'Key removed.');
  }
}

function toggleAdvanced() {
  const body = $('advBody');
  body.hidden = !body.hidden;
  $('advMore').textContent = body.hidden ? 'Show' : 'Hide';
  $('advToggle').setAttribute('aria-expanded', body.hidden ? 'false' : 'true');
}

// Five taps on the about logo, each within 2.5 s of the last, show the credits.
const logoTaps = { count: 0, last: 0 };

function onLogoTap() {
  const now = Date.now();
  logoTaps.count = now - logoTaps.last <= 2500 ? logoTaps.count + 1 : 1;
  logoTaps.last = now;
  if (logoTaps.count >= 5) $('credits').hidden = false;
}

async function checkUpdates() {
  const btn = $('updCheck');
  const status = $('updStatus');
  btn.disabled = true;
  status.textContent = 'Checking…';
  try {
    const info = await api.CheckForUpdates();
    renderUpdate(info);
    if (info && info.state === 'none') {
      toast('ok', "You're up to date", 'Version ' + info.current + ' is the latest.');
    } else {
      openUpdate();
    }
  } catch (e) {
    status.textContent = errText(e);
  } finally {
    btn.disabled = false;
  }
}

function bindDrawer() {
  $('drawer').addEventListener('click', (e) => {
    const btn = e.target.closest('.seg[data-setting] button[data-value]');
    if (btn) onSegPress(btn);
  });
  $('drawerDirChange').addEventListener('click', chooseDir);
  $('setRetries').addEventListener('change', (e) => {
    // Picking the entry already shown is no change.
    if (e.target.value === e.target.dataset.shown) return;
    saveSettings({ retries: Number(e.target.value) });
  });
  for (const box of document.querySelectorAll('#drawer [data-setting-check]')) {
    box.addEventListener('change', () => saveSettings({ [box.dataset.settingCheck]: box.checked }));
  }
  $('drawerSupport').addEventListener('click', openSupport);
  $('advToggle').addEventListener('click', toggleAdvanced);
  $('keyShow').addEventListener('click', () => setKeyShown($('apiKey').type === 'password'));
  $('keyTest').addEventListener('click', testKey);
  $('keySave').addEventListener('click', saveKey);
  $('apiKey').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') saveKey();
  });
  document.querySelector('#about .about-logo').addEventListener('click', onLogoTap);
  $('updCheck').addEventListener('click', checkUpdates);
}

// ---------------------------------------------------------------------------
// ---- support form ----

const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/;
const SUPPORT_FIELDS = ['supName', 'supEmail', 'supMessage'];

async function sendSupport() {
  const btn = $('supSend');
  if (btn.disabled) return;
  const topic = $('supTopic');
  const req = {
    name: $('supName').value.trim(),
    email: $('supEmail').value.trim(),
    topic: topic.options[topic.selectedIndex] ? topic.options[topic.selectedIndex].text : '',
    message: $('supMessage').value.trim(),
    includeDetails: $('supDetails').checked,
  };
  const failures = [
    ['supName', req.name.length < 2, 'Please enter your name.'],
    ['supEmail', !EMAIL_RE.test(req.email), 'Please enter a valid email address so we can reply.'],
    ['supMessage', req.message.length < 10, 'Please describe your question in a few words.'],
  ];
  for (const [id, bad] of failures) $(id).classList.toggle('invalid', bad);
  const first = failures.find((f) => f[1]);
  if (first) {
    formError('supportError', first[2]);
    return;
  }
  formError('supportError', '');
  const label = btn.querySelector('.btn-label');
  btn.disabled = true;
  label.textContent = 'Sending…';
  try {
    const answer = await api.SendSupport(req);
    const sent = answer === 'sent';
    $('supDoneTitle').textContent = sent ? 'Message sent' : 'Message saved';
    $('supDoneText').textContent = sent
      ? "Thanks for reaching out. We'll reply to your email as soon as we can."
      : "You seem to be offline. We'll send your message automatically as soon as you're connected.";
    S.supportDraft = '';
    $('supMessage').value = '';
    $('supportForm').hidden = true;
    $('supportDone').hidden = false;
    focusSoon('supDone');
  } catch (e) {
    formError('supportError', errText(e));
  } finally {
    btn.disabled = false;
    label.textContent = 'Send message';
  }
}

function bindSupport() {
  $('supportForm').addEventListener('submit', (e) => {
    e.preventDefault();
    sendSupport();
  });
  $('supMessage').addEventListener('input', (e) => {
    S.supportDraft = e.target.value;
  });
  for (const id of SUPPORT_FIELDS) {
    $(id).addEventListener('input', () => $(id).classList.remove('invalid'));
  }
  $('supCancel').addEventListener('click', closeSupport);
  $('supDone').addEventListener('click', closeSupport);
}

// ---------------------------------------------------------------------------
// ---- update dialog ----

function renderUpdateDialog() {
  const info = U.info;
  if (!info) return;
  const working = info.state === 'downloading' || info.state === 'installing';
  $('updTitle').textContent = info.mandatory
    ? 'Please update to version ' + info.version
    : 'Version ' + info.version + ' is available';
  $('updSub').textContent =
    'You have version ' + info.current + (info.size > 0 ? ' · download ' + fmtBytes(info.size) : '');
  const notes = $('updNotes');
  notes.textContent = info.notes || 'Improvements and fixes.';
  notes.classList.toggle('muted', !info.notes);
  $('updProgress').hidden = !working;
  if (working) {
    const pct = Math.round(info.progress || 0);
    $('updBar').style.width = Math.max(0, Math.min(100, info.progress || 0)) + '%';
    $('updProgText').textContent =
      info.state === 'installing'
        ? 'Installing… Solvane Downloader will close and open again by itself.'
        : 'Downloading… ' + pct + '%';
  }
  formError('updError', info.state === 'failed' ? info.error || '' : U.installError || '');
  const go = $('updGo');
  go.disabled = working;
  go.textContent = !info.canInstall ? 'Download' : info.state === 'failed' ? 'Try again' : 'Update now';
  $('updLater').hidden = !!info.mandatory;
}

async function installUpdate() {
  const go = $('updGo');
  if (!U.info || go.disabled) return;
  U.installError = '';
  formError('updError', '');
  go.disabled = true;
  const canInstall = !!U.info.canInstall;
  try {
    await api.InstallUpdate();
    if (!canInstall) {
      // The browser fetches the installer; nothing more to follow here.
      $('updateDialog').hidden = true;
      toast('info', 'Downloading the new Setup', 'Run it when it finishes to update Solvane Downloader.');
      return;
    }
  } catch (e) {
    U.installError = errText(e);
  }
  renderUpdateDialog();
}

function bindUpdate() {
  $('updLater').addEventListener('click', closeUpdate);
  $('updGo').addEventListener('click', installUpdate);
}

// ---------------------------------------------------------------------------
// ---- news and announcements ----

const LEVEL_ICON = { info: 'info', success: 'checkCircle', warning: 'alert', critical: 'alert' };

function LEVEL(level) {
  return Object.prototype.hasOwnProperty.call(LEVEL_ICON, level) ? level : 'info';
}

// Identifiers the banner has already asked to mark seen.
const seenAsked = new Set();

function openNotices() {
  return N.list.filter((n) => !n.dismissed);
}

function noticeById(key) {
  return N.list.find((n) => String(n.id) === key);
}

// Day and short month of a notice's start in the system's language; '' when
// it isn't a date.
function noticeDate(text) {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleDateString(undefined, { day: 'numeric', month: 'short' });
}

function ctaButton(n) {
  if (!n.ctaUrl) return '';
  return `<button type="button" class="btn xs" data-cta="${esc(n.id)}">${esc(n.ctaLabel || 'Open')}</button>`;
}

function noticeItem(n) {
  const date = noticeDate(n.startsAt);
  const cta = ctaButton(n);
  return (
    `<article class="news-item lvl-${LEVEL(n.level)}">` +
    '<span class="news-dot" aria-hidden="true"></span>' +
    '<div class="news-main">' +
    `<h4 class="news-title">${esc(n.title)}</h4>` +
    (n.body ? `<p class="news-body">${esc(n.body)}</p>` : '') +
    (date || cta ? `<div class="news-foot"><span class="news-date">${esc(date)}</span>${cta}</div>` : '') +
    '</div>' +
    (n.dismissible
      ? `<button type="button" class="icon-btn sm news-remove" title="Remove" data-dismiss="${esc(n.id)}">${icon('x')}</button>`
      : '') +
    '</article>'
  );
}

function renderBanner(open) {
  const el = $('banner');
  const n = open.find((x) => !x.seen) || open.find((x) => ['critical', 'warning'].includes(LEVEL(x.level)));
  if (!n) {
    el.hidden = true;
    el.innerHTML = '';
    delete el.dataset.notice;
    return;
  }
  const level = LEVEL(n.level);
  el.className = 'banner lvl-' + level;
  el.dataset.notice = String(n.id);
  el.innerHTML =
    `<span class="banner-icon">${icon(level === 'success' ? 'megaphone' : LEVEL_ICON[level])}</span>` +
    '<div class="banner-text">' +
    `<div class="banner-title">${esc(n.title)}</div>` +
    (n.body ? `<p class="banner-body">${esc(n.body)}</p>` : '') +
    '</div>' +
    ctaButton(n) +
    (n.dismissible
      ? `<button type="button" class="icon-btn sm banner-close" title="Dismiss" data-dismiss="${esc(n.id)}">${icon('x')}</button>`
      : '');
  el.hidden = false;
  if (!n.seen && !seenAsked.has(String(n.id))) {
    seenAsked.add(String(n.id));
    api.MarkNoticesSeen([n.id]).catch(() => {});
  }
}

// Clicks on a notice's button or ×; true when the click was one.
function onNoticeClick(e) {
  const cta = e.target.closest('[data-cta]');
  const dismiss = !cta && e.target.closest('[data-dismiss]');
  const el = cta || dismiss;
  if (!el) return false;
  const n = noticeById(cta ? el.dataset.cta : el.dataset.dismiss);
  if (n) (cta ? api.OpenNotice(n.id) : api.DismissNotice(n.id)).catch(() => {});
  return true;
}

// Links to the web open in the user's browser, never in the page.
function onUrlClick(e) {
  const a = e.target.closest('a[data-url]');
  if (!a) return false;
  e.preventDefault();
  if (a.dataset.url.startsWith('https://')) api.OpenURL(a.dataset.url).catch(() => {});
  return true;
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
// ---- link card ----
// The link field with its recent links, the Paste button, the clipboard
// offer, dropping a link, and the scan with its progress card.

const LINK = {
  recent: [], // links listed in the drop-down
  recentTimer: 0,
  dragDepth: 0,
  scanSeq: 0, // the newest scan the page started; older answers are dropped
};

const RECENT_SHOWN = 6;

// "12 folders", "1 file": the number with the system's grouping and the word.
function countWord(n, word) {
  const v = Number(n) || 0;
  return fmtNum(v) + ' ' + word + (v === 1 ? '' : 's');
}

function showLinkError(text) {
  formError('linkError', text);
}

function hideLinkError() {
  formError('linkError', '');
}

function hideRecent() {
  clearTimeout(LINK.recentTimer);
  $('recentList').hidden = true;
}

// Lists the recent links under an empty field.
function showRecent() {
  const saved = S.settings && Array.isArray(S.settings.recentLinks) ? S.settings.recentLinks : [];
  const list = saved.filter((l) => typeof l === 'string' && l.trim()).slice(0, RECENT_SHOWN);
  if (!list.length || $('linkInput').value.trim() !== '') {
    hideRecent();
    return;
  }
  clearTimeout(LINK.recentTimer);
  LINK.recent = list;
  $('recentList').innerHTML =
    '<div class="recent-head">Recent links</div>' +
    list
      .map(
        (l, k) =>
          `<button type="button" class="recent-item" tabindex="-1" data-recent="${k}" title="${esc(l)}">` +
          `${icon('history')}<span>${esc(l)}</span></button>`,
      )
      .join('');
  $('recentList').hidden = false;
}

function onRecentDown(e) {
  const item = e.target.closest('[data-recent]');
  if (!item) return;
  // Mouse-down keeps the focus in the field, so the list doesn't vanish first.
  e.preventDefault();
  const link = LINK.recent[Number(item.dataset.recent)];
  if (!link) return;
  $('linkInput').value = link;
  hideRecent();
  scan();
}

// The Paste button: the clipboard's text into the field.
async function pasteLink() {
  const f = $('linkInput');
  let text;
  try {
    text = await readClipboard();
  } catch (e) {
    f.focus();
    return;
  }
  if (!text || !String(text).trim()) {
    toast('info', 'Clipboard is empty', 'Copy a Google Drive link first.');
    return;
  }
  f.value = String(text).trim();
  hideLinkError();
  hideRecent();
  f.focus();
}

// The clipboard's text through the application, which reads it from the
// desktop (scripts of the page may not read the clipboard themselves).
function readClipboard() {
  return api.ClipboardLink();
}

function hideClipHint() {
  $('clipHint').hidden = true;
}

// Offers a Drive link found on the clipboard, once per link taken.
async function offerClipboard() {
  if (setupNeeded()) return;
  const blocked = () => S.phase === 'scanning' || $('linkInput').value.trim() !== '' || busy();
  if (blocked()) {
    hideClipHint();
    return;
  }
  let link;
  try {
    link = await api.ClipboardLink();
  } catch (e) {
    return;
  }
  if (!link || link === S.clipOffered || setupNeeded()) return;
  if (blocked()) {
    hideClipHint();
    return;
  }
  const hint = $('clipHint');
  hint.dataset.link = link;
  $('clipLink').textContent = link;
  hint.title = link;
  hint.hidden = false;
}

function takeClipLink() {
  const link = $('clipHint').dataset.link || '';
  if (!link) return;
  S.clipOffered = link;
  $('linkInput').value = link;
  hideClipHint();
  scan();
}

// Dragging anything over the window lights the field; entries and exits are
// counted so that moving over nested elements doesn't flicker.
function onDragEnter(e) {
  e.preventDefault();
  LINK.dragDepth++;
  $('linkField').classList.add('drop');
}

function onDragLeave() {
  LINK.dragDepth = Math.max(0, LINK.dragDepth - 1);
  if (!LINK.dragDepth) $('linkField').classList.remove('drop');
}

function onDrop(e) {
  e.preventDefault();
  LINK.dragDepth = 0;
  $('linkField').classList.remove('drop');
  if (setupNeeded() || !e.dataTransfer) return;
  const raw = e.dataTransfer.getData('text/uri-list') || e.dataTransfer.getData('text/plain') || '';
  // A URI list may carry comment lines starting with "#".
  const text = raw
    .split(/\r?\n/)
    .filter((line) => !line.trim().startsWith('#'))
    .join(' ')
    .split(/\s+/)
    .filter((p) => p && !p.startsWith('#'))
    .join(' ');
  if (!text) return;
  $('linkInput').value = text;
  hideLinkError();
  scan();
}

function setScanText(title, line) {
  $('scanTitle').textContent = title;
  $('scanLine').textContent = line;
}

function onScanProgress(p) {
  if (S.phase !== 'scanning' || !p) return;
  const current = p.current ? String(p.current) : '';
  setScanText(
    current ? 'Reading “' + current + '”…' : 'Reading from Google Drive…',
    countWord(p.folders, 'folder') + ' · ' + countWord(p.files, 'file') + ' found',
  );
}

async function scan() {
  const f = $('linkInput');
  const text = f.value.trim();
  hideRecent();
  hideClipHint();
  if (!text) {
    showLinkError('Paste a Google Drive folder or file link first.');
    f.focus();
    return;
  }
  if (busy()) {
    toast('warn', 'A download is running', 'Stop it before opening another link.');
    return;
  }
  hideLinkError();
  const before = S.phase;
  const seq = ++LINK.scanSeq;
  setScanText('Reading from Google Drive…', 'Connecting');
  setPhase('scanning');
  let result;
  try {
    result = await api.Scan(text);
  } catch (e) {
    // A newer scan of this page replaced this one; it answers for itself.
    if (seq !== LINK.scanSeq) return;
    setPhase(before === 'scanning' ? 'empty' : before);
    const msg = errText(e);
    if (!/cancelled/i.test(msg)) showLinkError(msg);
    return;
  }
  if (seq !== LINK.scanSeq) return;
  loadJob(result);
  // The application put the link at the top of the recent links.
  api.GetSettings().then(
    (s) => {
      if (s && S.settings) S.settings.recentLinks = s.recentLinks;
    },
    () => {},
  );
}

function cancelScan() {
  api.CancelScan().catch(() => {});
}

function bindLinkCard() {
  const f = $('linkInput');
  f.addEventListener('focus', showRecent);
  f.addEventListener('input', () => {
    hideLinkError();
    showRecent();
  });
  f.addEventListener('blur', () => {
    clearTimeout(LINK.recentTimer);
    LINK.recentTimer = setTimeout(() => ($('recentList').hidden = true), 120);
  });
  f.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      scan();
    } else if (e.key === 'Escape' && !$('recentList').hidden) {
      hideRecent();
      e.stopPropagation();
    }
  });
  $('recentList').addEventListener('mousedown', onRecentDown);
  $('pasteBtn').addEventListener('click', pasteLink);
  $('scanBtn').addEventListener('click', scan);
  $('scanCancel').addEventListener('click', cancelScan);
  $('clipHint').addEventListener('click', takeClipLink);
  // The folder controls are the settings drawer's (chooseDir, openDirButton).
  $('destPath').addEventListener('click', chooseDir);
  $('destChange').addEventListener('click', chooseDir);
  $('destOpen').addEventListener('click', openDirButton);

  window.addEventListener('dragenter', onDragEnter);
  window.addEventListener('dragleave', onDragLeave);
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', onDrop);
  window.addEventListener('focus', () => offerClipboard());

  if (typeof on === 'function') on('scan:progress', onScanProgress);
}

// ---------------------------------------------------------------------------
// ---- file list ----
// The scanned tree in page state: per-node typed arrays (subtree ends,
// selection, open folders, aggregates), the tabs, the filter, and the
// virtualised list that keeps only the visible rows (and a few around them)
// as elements, taken from a pool and redrawn only when their signature changed.

const FIN = ['done', 'skipped'];
const TABS = [
  { key: 'all', label: 'All' },
  { key: 'active', label: 'Downloading' },
  { key: 'queued', label: 'Queued' },
  { key: 'done', label: 'Completed' },
  { key: 'failed', label: 'Failed' },
];
const TAB_MATCH = {
  all: null,
  active: ['active', 'retrying'],
  queued: ['queued', 'paused'],
  done: ['done', 'skipped'],
  failed: ['failed'],
};
const LIST_EXTRA = 4; // rows kept above and below the visible ones
const OPEN_ALL_MAX = 400; // trees this small open every folder
const WARN_SHOWN = 6;

const LIST = {
  pool: [], // row elements; _pos is the row position shown (-1: spare), _sig what was drawn
  par: new Int32Array(0), // parent index, -1 for the top
  sz: new Float64Array(0), // size, -1 when not given
  dn: new Float64Array(0), // bytes done
  code: new Uint8Array(0), // ST_* status code
  roots: [], // top-level nodes
  folders: 0,
  files: 0,
  selFailed: 0, // selected files that failed (for the "remaining" test)
  tabSig: '',
  allSig: '',
  raf: 0,
  filterTimer: 0,
};

function isFin(st) {
  return st === 'done' || st === 'skipped';
}

// The aggregate pass reads typed mirrors of the rows' hot fields (parent,
// size, bytes done, status as a code) rather than the row objects.
const ST_FOLDER = 0;
const ST_NA = 1;
const ST_QUEUED = 2;
const ST_FIN = 3;
const ST_FAILED = 4;
const ST_OTHER = 5;
const ST_CODE = { na: ST_NA, queued: ST_QUEUED, done: ST_FIN, skipped: ST_FIN, failed: ST_FAILED };

function mirrorRow(i) {
  const r = S.nodes[i];
  LIST.sz[i] = typeof r.s === 'number' ? r.s : -1;
  LIST.dn[i] = r.dn || 0;
  LIST.code[i] = r.f ? ST_FOLDER : ST_CODE[r.st] || ST_OTHER;
}

function downloadable(r) {
  return !r.f && r.st !== 'na';
}

function allocAgg(n) {
  return {
    all: new Int32Array(n),
    sel: new Int32Array(n),
    fin: new Int32Array(n),
    unk: new Int32Array(n),
    size: new Float64Array(n),
    done: new Float64Array(n),
    started: new Uint8Array(n),
    sizeAll: new Float64Array(n),
    unkAll: new Int32Array(n),
  };
}

// Index just past each node's subtree, from the depth-first order: a folder
// ends where the next node at its depth or above begins.
function subtreeEnds(nodes) {
  const n = nodes.length;
  const end = new Int32Array(n);
  const open = [];
  for (let i = 0; i < n; i++) {
    const r = nodes[i];
    while (open.length && nodes[open[open.length - 1]].d >= r.d) end[open.pop()] = i;
    if (r.f) open.push(i);
    else end[i] = i + 1;
  }
  while (open.length) end[open.pop()] = n;
  return end;
}

function loadJob(result) {
  const res = result || {};
  const nodes = Array.isArray(res.nodes) ? res.nodes : [];
  const n = nodes.length;
  S.job = {
    title: res.title || '',
    usingAPI: !!res.usingAPI,
    warnings: Array.isArray(res.warnings) ? res.warnings : [],
  };
  let folders = 0;
  let files = 0;
  const roots = [];
  for (let i = 0; i < n; i++) {
    const r = nodes[i];
    r.st = r.f ? '' : r.na ? 'na' : 'queued';
    r.dn = 0;
    r.sp = 0;
    r.e = r.na || '';
    if (r.f) folders++;
    else files++;
    if (!(r.p >= 0 && r.p < i)) roots.push(i);
  }
  S.nodes = nodes;
  S.end = subtreeEnds(nodes);
  S.checked = new Uint8Array(n);
  S.expanded = new Uint8Array(n);
  const openAll = n <= OPEN_ALL_MAX;
  for (let i = 0; i < n; i++) {
    const r = nodes[i];
    if (downloadable(r)) S.checked[i] = 1;
    else if (r.f && (openAll || r.d === 0)) S.expanded[i] = 1;
  }
  LIST.par = new Int32Array(n);
  LIST.sz = new Float64Array(n);
  LIST.dn = new Float64Array(n);
  LIST.code = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    const p = nodes[i].p;
    LIST.par[i] = p >= 0 && p < i ? p : -1;
    mirrorRow(i);
  }
  LIST.roots = roots;
  LIST.folders = folders;
  LIST.files = files;
  S.agg = allocAgg(n);
  S.tab = 'all';
  S.search = '';
  $('filterInput').value = '';
  clearTimeout(LIST.filterTimer);
  S.speed = [];
  S.tick = null;
  S.state = 'ready';
  S.rows = [];
  S.rowsDirty = true;
  LIST.tabSig = '';
  LIST.allSig = '';
  for (const el of LIST.pool) el._sig = '';
  JOB.actSig = '';
  renderWarnings();
  recomputeAgg();
  applyTick(res.tick);
  renderSettingsBits();
  setPhase('job');
  $('listScroll').scrollTop = 0;
  renderJob();
  renderTabs();
  renderList();
  if (!n || !files) toast('info', 'This folder is empty', 'Nothing to download.');
}

function renderWarnings() {
  const list = (S.job && S.job.warnings) || [];
  const strip = $('warnStrip');
  if (!list.length) {
    strip.hidden = true;
    strip.innerHTML = '';
    return;
  }
  const lines = list.slice(0, WARN_SHOWN).map(
    (w, k) =>
      `<div class="warn-line">${icon('alert')}<span class="warn-text">${esc(w)}</span>` +
      (k === 0 ? `<button type="button" class="icon-btn sm warn-close" title="Dismiss">${icon('x')}</button>` : '') +
      '</div>',
  );
  if (list.length > WARN_SHOWN) {
    lines.push(`<div class="warn-line warn-more">…and ${fmtNum(list.length - WARN_SHOWN)} more</div>`);
  }
  strip.innerHTML = lines.join('');
  strip.hidden = false;
}

// One reverse pass: in depth-first order every child comes after its parent,
// so a node's sums are complete when the walk reaches it.
function recomputeAgg() {
  const nodes = S.nodes;
  const n = nodes.length;
  let a = S.agg;
  if (!a || a.all.length !== n) a = S.agg = allocAgg(n);
  else for (const k in a) a[k].fill(0);
  const { all, sel, fin, unk, size, done, started, sizeAll, unkAll } = a;
  const checked = S.checked;
  const { par, sz, dn, code } = LIST;
  let selFailed = 0;
  for (let i = n - 1; i >= 0; i--) {
    const c = code[i];
    if (c > ST_NA) {
      const s = sz[i];
      const known = s >= 0;
      all[i] = 1;
      if (known) sizeAll[i] = s;
      else unkAll[i] = 1;
      if (checked[i]) {
        const finished = c === ST_FIN;
        sel[i] = 1;
        if (known) size[i] = s;
        else unk[i] = 1;
        done[i] = finished && known ? s : dn[i];
        if (finished) fin[i] = 1;
        if (c !== ST_QUEUED || dn[i] > 0) started[i] = 1;
        if (c === ST_FAILED) selFailed++;
      }
    }
    const p = par[i];
    if (p >= 0) {
      all[p] += all[i];
      sel[p] += sel[i];
      fin[p] += fin[i];
      unk[p] += unk[i];
      size[p] += size[i];
      done[p] += done[i];
      sizeAll[p] += sizeAll[i];
      unkAll[p] += unkAll[i];
      started[p] |= started[i];
    }
  }
  LIST.selFailed = selFailed;
}

// Over the downloadable files: all of them, the selected ones, their known
// bytes, and how many selected ones have no size.
function selectionSummary() {
  const a = S.agg;
  let files = 0;
  let all = 0;
  let bytes = 0;
  let unknown = 0;
  if (a) {
    for (const i of LIST.roots) {
      all += a.all[i];
      files += a.sel[i];
      bytes += a.size[i];
      unknown += a.unk[i];
    }
  }
  return { files, all, bytes, unknown };
}

function finishedSelected() {
  let fin = 0;
  if (S.agg) for (const i of LIST.roots) fin += S.agg.fin[i];
  return fin;
}

function flatList() {
  return S.tab !== 'all' || S.search !== '';
}

// Node indices shown: the tree (closed folders skipped through their end),
// or, with another tab or a filter, the matching files as a flat list.
function computeRows() {
  const nodes = S.nodes;
  const n = nodes.length;
  const rows = [];
  if (!flatList()) {
    const end = S.end;
    const open = S.expanded;
    let i = 0;
    while (i < n) {
      rows.push(i);
      i = nodes[i].f && !open[i] ? end[i] : i + 1;
    }
  } else {
    const match = TAB_MATCH[S.tab] || null;
    const q = S.search.toLowerCase();
    for (let i = 0; i < n; i++) {
      const r = nodes[i];
      if (r.f) continue;
      if (match && !match.includes(r.st)) continue;
      if (q && !String(r.path || r.n || '').toLowerCase().includes(q)) continue;
      rows.push(i);
    }
  }
  S.rows = rows;
  S.rowsDirty = false;
}

function renderTabs() {
  const f = (S.tick && S.tick.files) || {};
  const counts = {
    all: f.total || 0,
    active: f.active || 0,
    queued: f.queued || 0,
    done: (f.done || 0) + (f.skipped || 0),
    failed: f.failed || 0,
  };
  const sig = S.tab + '|' + TABS.map((t) => counts[t.key]).join(',');
  if (sig !== LIST.tabSig) {
    LIST.tabSig = sig;
    $('tabs').innerHTML = TABS.map((t) => {
      const on = t.key === S.tab;
      const bad = t.key === 'failed' && counts.failed > 0 ? ' bad' : '';
      return (
        `<button type="button" role="tab" class="tab${on ? ' selected' : ''}" data-tab="${t.key}" ` +
        `aria-selected="${on}">${t.label}<span class="count${bad}">${fmtNum(counts[t.key])}</span></button>`
      );
    }).join('');
  }
  const sum = selectionSummary();
  const state = sum.all > 0 && sum.files === sum.all ? 'true' : sum.files > 0 ? 'mixed' : 'false';
  const box = $('selectAll');
  const boxSig = state + (canEdit() && sum.all > 0);
  if (boxSig !== LIST.allSig) {
    LIST.allSig = boxSig;
    box.setAttribute('aria-checked', state);
    box.innerHTML = state === 'true' ? icon('check') : state === 'mixed' ? icon('minus') : '';
    box.disabled = !canEdit() || sum.all === 0;
  }
}

function chooseTab(key) {
  if (!TAB_MATCH.hasOwnProperty(key) || key === S.tab) return;
  S.tab = key;
  S.rowsDirty = true;
  $('listScroll').scrollTop = 0;
  renderTabs();
  renderList();
}

// Coalesces redraws to one per animation frame.
function queueList() {
  if (LIST.raf) return;
  LIST.raf = requestAnimationFrame(() => {
    LIST.raf = 0;
    renderList();
  });
}

function newRowEl(parent) {
  const el = document.createElement('div');
  el.className = 'row';
  el._pos = -1;
  el._sig = '';
  el._y = -1;
  el._i = -1;
  parent.appendChild(el);
  LIST.pool.push(el);
  return el;
}

// Where the list is scrolled to and how tall it is, read before a redraw
// writes anything (a read after a write makes the engine lay the page out
// again in the middle of the redraw).
function listView() {
  const box = $('listScroll');
  return { top: box.scrollTop, height: box.clientHeight };
}

function renderList(view) {
  if (S.phase !== 'job' || !S.end) return;
  const at = view || listView();
  if (S.rowsDirty) computeRows();
  const box = $('listScroll');
  const rows = S.rows;
  const count = rows.length;
  const spacer = $('listSpacer');
  const h = count * ROW_H + 'px';
  if (spacer.style.height !== h) spacer.style.height = h;

  const empty = $('listEmpty');
  if (!count) {
    empty.textContent = S.search
      ? 'No files match your filter'
      : S.tab === 'failed'
        ? 'No failed files'
        : S.tab === 'active'
          ? 'Nothing downloading right now'
          : 'Nothing here';
  }
  empty.hidden = count > 0;

  const top = at.top;
  const height = at.height || 400;
  const first = Math.max(0, Math.floor(top / ROW_H) - LIST_EXTRA);
  const last = Math.min(count - 1, Math.ceil((top + height) / ROW_H) + LIST_EXTRA);

  const placed = new Map();
  const spare = [];
  for (const el of LIST.pool) {
    if (el._pos >= first && el._pos <= last && !placed.has(el._pos)) placed.set(el._pos, el);
    else spare.push(el);
  }
  const flat = flatList();
  const edit = canEdit();
  for (let pos = first; pos <= last; pos++) {
    let el = placed.get(pos);
    if (!el) {
      el = spare.pop() || newRowEl(box);
      el._pos = pos;
      el.hidden = false;
    }
    if (el._y !== pos) {
      el._y = pos;
      el.style.transform = `translateY(${pos * ROW_H}px)`;
    }
    renderRow(el, rows[pos], flat, edit);
  }
  for (const el of spare) {
    if (el._pos !== -1 || !el.hidden) {
      el._pos = -1;
      el.hidden = true;
    }
  }
}

// What a row would show, as text: the row is redrawn only when it changes.
function rowSig(i, flat, edit) {
  const r = S.nodes[i];
  const f = flat ? 1 : 0;
  const e = edit ? 1 : 0;
  if (r.f) {
    const a = S.agg;
    return (
      `F${i}|${f}|${S.expanded[i]}|${a.sel[i]}|${a.fin[i]}|${a.done[i]}|${a.size[i]}|${a.sizeAll[i]}|` +
      `${a.started[i]}|${a.all[i]}|${a.unk[i]}|${a.unkAll[i]}|${e}`
    );
  }
  return `f${i}|${f}|${r.st}|${r.dn}|${r.s}|${Math.floor((r.sp || 0) / 1024)}|${r.e}|${S.checked[i]}|${e}|${r.n}|${r.path}`;
}

// A pooled row keeps its elements; a redraw rewrites only the parts whose
// markup changed and sets the name as text. Scrolling then mostly changes
// text instead of building elements, each of which would cost the engine a
// style pass. The wrappers have display: contents, so they add no boxes.
function rowParts(el) {
  if (el._parts) return el._parts;
  el.innerHTML =
    '<div class="c-name"><span class="cell-part"></span><span class="cell-part"></span><span class="cell-part"></span>' +
    '<span class="nm-wrap"><span class="nm"></span><span class="where" hidden></span></span></div>' +
    '<div class="c-size"></div><div class="c-status"></div><div class="c-act"></div>';
  const name = el.firstChild;
  el._parts = {
    lead: name.children[0],
    box: name.children[1],
    kind: name.children[2],
    nm: name.querySelector('.nm'),
    where: name.querySelector('.where'),
    size: el.children[1],
    status: el.children[2],
    act: el.children[3],
    html: {},
  };
  return el._parts;
}

// A row's kind icon refers to the page's one drawing of that icon, so a row
// that changes kind changes an attribute instead of building a picture.
function kindSprite() {
  if ($('kindIcons')) return;
  const names = [...new Set(Object.values(KIND_ICON))];
  const symbols = names.map((n) => `<symbol id="kind-${n}" viewBox="0 0 24 24">${ICONS[n] || ''}</symbol>`).join('');
  document.body.insertAdjacentHTML(
    'beforeend',
    `<svg id="kindIcons" width="0" height="0" style="position:absolute" aria-hidden="true">${symbols}</svg>`,
  );
}

function setKind(parts, kind) {
  if (parts.html.kind === kind) return;
  if (parts.html.kind === undefined) {
    kindSprite();
    parts.kind.innerHTML =
      '<span class="kind"><svg class="ic" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" ' +
      'focusable="false" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" ' +
      'stroke-linejoin="round"><use></use></svg></span>';
  }
  parts.html.kind = kind;
  const span = parts.kind.firstChild;
  span.style.color = KIND_COLOR(kind);
  span.dataset.kind = kind;
  span.querySelector('use').setAttribute('href', '#kind-' + KIND_ICON[kind]);
}

function setPart(parts, key, html) {
  if (parts.html[key] === html) return;
  parts.html[key] = html;
  parts[key].innerHTML = html;
}

function renderRow(el, i, flat, edit) {
  const sig = rowSig(i, flat, edit);
  if (sig === el._sig) return;
  el._sig = sig;
  el._i = i;
  const r = S.nodes[i];
  const dim = !r.f && (r.st === 'excluded' || r.st === 'na' || !S.checked[i]);
  const cls = 'row' + (r.f ? ' folder' : '') + (dim ? ' dim' : '') + (flat ? ' flat' : '');
  if (el.className !== cls) el.className = cls;
  const p = rowParts(el);
  setPart(p, 'lead', leadHtml(r, i, flat));
  setPart(p, 'box', rowBoxHtml(r, i, edit));
  const kind = kindOf(r);
  setKind(p, kind);
  const path = String(r.path || '');
  const slash = path.lastIndexOf('/');
  setText(p.nm, r.n == null ? '' : String(r.n));
  if (p.nm.title !== path) p.nm.title = path;
  const where = flat && slash > 0 ? path.slice(0, slash) : '';
  setText(p.where, where);
  p.where.hidden = !where;
  setText(p.size, sizeText(r, i));
  setPart(p, 'status', r.f ? folderStatus(i) : fileStatus(r, i));
  setPart(
    p,
    'act',
    isFin(r.st) ? `<button type="button" class="icon-btn sm reveal" title="Show in folder">${icon('reveal')}</button>` : '',
  );
}

// The indent and the folder's open/close button (tree view only).
function leadHtml(r, i, flat) {
  if (flat) return '';
  let html = `<span class="indent" style="width:${(Number(r.d) || 0) * 20}px"></span>`;
  if (r.f) {
    const open = S.expanded[i] === 1;
    html +=
      `<button type="button" class="chev${open ? ' open' : ''}" title="${open ? 'Collapse' : 'Expand'}">` +
      `${icon('chevron')}</button>`;
  } else {
    html += '<span class="chev-space"></span>';
  }
  return html;
}

function rowBoxHtml(r, i, edit) {
  const title = edit ? 'Include in download' : 'Selection is locked while downloading';
  if (r.f) {
    const a = S.agg;
    const all = a.all[i];
    const state = all > 0 && a.sel[i] === all ? 'true' : a.sel[i] > 0 ? 'mixed' : 'false';
    return boxHtml(state, !edit || all === 0, title);
  }
  return boxHtml(S.checked[i] ? 'true' : 'false', !edit || r.st === 'na', title);
}

function boxHtml(state, disabled, title) {
  const mark = state === 'true' ? icon('check') : state === 'mixed' ? icon('minus') : '';
  return (
    `<button type="button" class="box" role="checkbox" aria-checked="${state}" title="${title}"` +
    `${disabled ? ' disabled' : ''}>${mark}</button>`
  );
}

function sizeText(r, i) {
  if (!r.f) return fmtBytes(r.s);
  const a = S.agg;
  if (!(a.sizeAll[i] > 0)) return '—';
  return fmtBytes(a.sizeAll[i]) + (a.unkAll[i] > 0 ? '+' : '');
}

function barHtml(pct, cls) {
  const w = Math.max(0, Math.min(100, pct));
  return `<span class="rbar${cls ? ' ' + cls : ''}"><i style="width:${w.toFixed(1)}%"></i></span>`;
}

function stHtml(iconName, text, cls, title) {
  return (
    `<span class="st${cls ? ' ' + cls : ''}"${title ? ` title="${esc(title)}"` : ''}>${icon(iconName)}` +
    `<span class="st-text">${esc(text)}</span></span>`
  );
}

function fileStatus(r, i) {
  const pct = r.s > 0 ? Math.min(100, (r.dn / r.s) * 100) : 0;
  const n = Math.floor(pct) + '%';
  switch (r.st) {
    case 'active':
      if (r.s > 0) {
        return barHtml(pct, 'moving') + `<span class="pct">${n}</span><span class="sp">${fmtSpeed(r.sp)}</span>`;
      }
      return barHtml(100, 'unknown') + `<span class="pct">${fmtBytes(r.dn)}</span>`;
    case 'retrying':
      return stHtml('retry', r.e || 'Retrying…', 'warn', r.e);
    case 'paused':
      return barHtml(pct, 'idle') + `<span class="pct">${n}</span><span class="sp">Paused</span>`;
    case 'done':
      return stHtml('check', 'Done', 'ok');
    case 'skipped':
      return stHtml('check', 'Already saved', 'ok', 'This file was already in the download folder');
    case 'failed':
      return stHtml('x', r.e || 'Failed', 'bad', r.e);
    case 'excluded':
      return stHtml('skip', 'Not selected', 'quiet');
    case 'na':
      return stHtml('ban', "Can't download", 'quiet', r.e);
    default:
      if (r.dn > 0 && r.s > 0) return barHtml(pct, 'idle') + `<span class="pct">${n}</span><span class="sp">Queued</span>`;
      return stHtml('clock', S.checked[i] ? 'Queued' : 'Not selected', 'quiet');
  }
}

function folderStatus(i) {
  const a = S.agg;
  const all = a.all[i];
  const sel = a.sel[i];
  if (!all) return stHtml('ban', 'Empty', 'quiet');
  if (!a.started[i]) {
    const text = fmtNum(sel) + (sel !== all ? ' of ' + fmtNum(all) : '') + (all === 1 ? ' file' : ' files');
    return `<span class="st quiet"><span class="st-text">${text}</span></span>`;
  }
  const fin = a.fin[i];
  const pct = a.size[i] > 0 && !a.unk[i] ? (a.done[i] / a.size[i]) * 100 : sel > 0 ? (fin / sel) * 100 : 0;
  const green = fin === sel && sel > 0;
  return barHtml(pct, green ? 'green' : '') + `<span class="pct">${fmtNum(fin)}/${fmtNum(sel)}</span>`;
}

// ---- selection ----

function toggleCheck(i) {
  if (!canEdit()) return;
  const r = S.nodes[i];
  if (!r) return;
  if (r.f) {
    const a = S.agg;
    if (!a.all[i]) return;
    const v = a.sel[i] === a.all[i] ? 0 : 1;
    const end = S.end[i];
    for (let j = i + 1; j < end; j++) if (downloadable(S.nodes[j])) S.checked[j] = v;
  } else {
    if (r.st === 'na') return;
    S.checked[i] = S.checked[i] ? 0 : 1;
  }
  afterSelection();
}

function toggleAll() {
  if (!canEdit()) return;
  const sum = selectionSummary();
  const v = sum.files === sum.all ? 0 : 1;
  const nodes = S.nodes;
  for (let i = 0; i < nodes.length; i++) if (downloadable(nodes[i])) S.checked[i] = v;
  afterSelection();
}

function afterSelection() {
  recomputeAgg();
  if (flatList()) S.rowsDirty = true;
  renderJob();
  renderTabs();
  renderList();
}

function toggleOpen(i) {
  if (!S.nodes[i] || !S.nodes[i].f) return;
  S.expanded[i] = S.expanded[i] ? 0 : 1;
  S.rowsDirty = true;
  renderList();
}

function expandAll() {
  S.nodes.forEach((r, i) => {
    if (r.f) S.expanded[i] = 1;
  });
  S.rowsDirty = true;
  renderList();
}

function collapseAll() {
  S.nodes.forEach((r, i) => {
    if (r.f) S.expanded[i] = r.d === 0 ? 1 : 0;
  });
  S.rowsDirty = true;
  $('listScroll').scrollTop = 0;
  renderList();
}

function revealRow(i) {
  api.RevealFile(i).catch(() => {});
}

function onListClick(e) {
  const rowEl = e.target.closest('.row');
  if (!rowEl || rowEl._i < 0) return;
  const i = rowEl._i;
  if (e.target.closest('.box')) {
    if (!e.target.closest('.box').disabled) toggleCheck(i);
    return;
  }
  if (e.target.closest('.reveal')) {
    revealRow(i);
    return;
  }
  if (e.target.closest('.chev') || (S.nodes[i].f && !flatList())) toggleOpen(i);
}

function onListDblClick(e) {
  const rowEl = e.target.closest('.row');
  if (!rowEl || rowEl._i < 0 || e.target.closest('.box') || e.target.closest('.reveal')) return;
  const r = S.nodes[rowEl._i];
  if (r && !r.f && isFin(r.st)) revealRow(rowEl._i);
}

function onFilterInput() {
  clearTimeout(LIST.filterTimer);
  LIST.filterTimer = setTimeout(() => {
    const q = $('filterInput').value.trim();
    if (q === S.search) return;
    S.search = q;
    S.rowsDirty = true;
    $('listScroll').scrollTop = 0;
    renderList();
  }, 120);
}

function bindList() {
  const box = $('listScroll');
  box.addEventListener('scroll', queueList, { passive: true });
  box.addEventListener('click', onListClick);
  box.addEventListener('dblclick', onListDblClick);
  $('tabs').addEventListener('click', (e) => {
    const t = e.target.closest('[data-tab]');
    if (t) chooseTab(t.dataset.tab);
  });
  $('selectAll').addEventListener('click', toggleAll);
  $('filterInput').addEventListener('input', onFilterInput);
  $('expandAll').addEventListener('click', expandAll);
  $('collapseAll').addEventListener('click', collapseAll);
  $('warnStrip').addEventListener('click', (e) => {
    if (e.target.closest('.warn-close')) $('warnStrip').hidden = true;
  });
}

// ---------------------------------------------------------------------------
// ---- transfer view ----
// Ticks into rows, the progress card with its actions, the end of a job, and
// the speed card: parallel files, the speed limit and its exact dialog, and
// the speed graph.

const SPEED_KEEP = 240; // ticks of history kept
const GRAPH_POINTS = 120; // shown: one minute at two ticks a second
const PARALLEL_MIN = 1;
const PARALLEL_MAX = 8;
const SIZE_HINT = "Google doesn't list file sizes for public folders. Each size appears when its file starts downloading.";
const NA_HINT = 'Google Forms and similar items have no downloadable file.';

const JOB = {
  actSig: '', // selection line and buttons as last drawn
  limitTimer: 0,
  parallel: 0, // the stepper's value
  graph: null, // what the graph drew last: { top, points, limitY }
  colors: null, // the graph's theme colours, read once per theme
};

// Writes markup (or text) only when it differs from what is there.
function setHtml(el, html) {
  if (el && el._html !== html) {
    el._html = html;
    el.innerHTML = html;
  }
}

function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

function applyTick(t) {
  if (!t || typeof t !== 'object') return;
  // Layout is read once, before the tick writes into the page.
  const view = listView();
  const size = graphSize();
  const before = S.state;
  S.tick = t;
  S.state = t.state || 'idle';
  const nodes = S.nodes;
  let changed = 0;
  if (Array.isArray(t.updates)) {
    for (const u of t.updates) {
      const i = u && u.i;
      if (!Number.isInteger(i) || i < 0 || i >= nodes.length) continue;
      const r = nodes[i];
      r.st = u.st;
      r.dn = u.d || 0;
      r.s = typeof u.s === 'number' ? u.s : -1;
      r.sp = u.sp || 0;
      r.e = u.e || '';
      if (typeof u.n === 'string') {
        r.n = u.n;
        if (typeof u.path === 'string') r.path = u.path;
      }
      if (r.st === 'excluded') S.checked[i] = 0;
      else if (r.st !== 'na') S.checked[i] = 1;
      mirrorRow(i);
      changed++;
    }
  }
  const moved = S.state !== before;
  if (changed || moved) {
    recomputeAgg();
    if (flatList()) S.rowsDirty = true;
  }
  if (S.state === 'running') pushSpeed(t.speed || 0);
  else if (moved && before === 'running') pushSpeed(0);
  if (moved) renderSettingsBits();
  // The engine's own count, once it has one.
  if (t.parallel > 0) showParallel(Math.min(PARALLEL_MAX, t.parallel));
  renderJob();
  renderTabs();
  renderList(view);
  drawGraph(size);
}

function pushSpeed(v) {
  S.speed.push(Number(v) || 0);
  if (S.speed.length > SPEED_KEEP) S.speed.splice(0, S.speed.length - SPEED_KEEP);
}

function chip(text, hint) {
  return `<span class="chip"${hint ? ` title="${esc(hint)}"` : ''}>${esc(text)}</span>`;
}

const BADGES = {
  idle: ['Ready', ''],
  ready: ['Ready', ''],
  running: ['Downloading', 'run'],
  paused: ['Paused', 'warn'],
  stopped: ['Stopped', ''],
};

function renderJob() {
  const t = S.tick;
  if (!S.job || !t) return;
  const f = t.files || {};
  const single = S.nodes.length === 1 && !S.nodes[0].f;
  const kind = single ? kindOf(S.nodes[0]) : 'folder';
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
  setText($('figBytes'), fmtBytes(t.doneBytes || 0) + (t.unknownSize > 0 ? '' : ' of ' + fmtBytes(t.totalBytes || 0)));
  setHtml(
    $('figFiles'),
    esc(fmtNum((f.done || 0) + (f.skipped || 0)) + ' / ' + fmtNum(f.total)) +
      (f.failed > 0 ? ` · <span class="bad">${esc(fmtNum(f.failed))} failed</span>` : ''),
  );
  const eta = $('figEta');
  const timed = S.state === 'running' && t.eta >= 0;
  setText(eta, timed ? (t.etaApprox ? '~' : '') + fmtDur(t.eta) : '—');
  eta.title = timed && t.etaApprox ? 'Estimated: some file sizes are not known yet' : '';
  setText($('figElapsed'), t.elapsed > 0 ? fmtDur(t.elapsed) : '—');
  setText($('speedValue'), fmtSpeed(S.state === 'running' ? t.speed : 0));

  renderActions(f);
}

// The selection line and the buttons, rebuilt only when what they show
// changes, so that a button isn't replaced under the pointer.
function renderActions(f) {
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
  $('jobActions').innerHTML = out.join('');
}

// Start, Continue and Download selected: null when every downloadable file
// is chosen, else the chosen node indices.
async function startDownload() {
  const chosen = [];
  let every = true;
  const nodes = S.nodes;
  for (let i = 0; i < nodes.length; i++) {
    if (!downloadable(nodes[i])) continue;
    if (S.checked[i]) chosen.push(i);
    else every = false;
  }
  try {
    await api.Start(every ? null : chosen);
  } catch (e) {
    toast('err', "Couldn't start", errText(e));
  }
}

function retryFailed() {
  api.RetryFailed().catch((e) => toast('err', "Couldn't retry", errText(e)));
}

function onJobAction(e) {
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
      api.OpenDownloadFolder().catch(quiet);
      break;
    default:
      break;
  }
}

function onJobFinished(c) {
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
      { label: 'Open folder', run: () => api.OpenDownloadFolder().catch(() => {}) },
      12000,
    );
  }
}

// ---- parallel files ----

function showParallel(n) {
  JOB.parallel = n;
  setText($('parValue'), String(n));
  $('parMinus').disabled = n <= PARALLEL_MIN;
  $('parPlus').disabled = n >= PARALLEL_MAX;
}

function setParallel(n) {
  const v = Math.min(PARALLEL_MAX, Math.max(PARALLEL_MIN, Math.round(Number(n)) || PARALLEL_MIN));
  if (S.settings) S.settings.parallel = v;
  showParallel(v);
  api.SetParallel(v).catch((e) => toast('err', "Couldn't change", errText(e)));
}

// ---- speed limit ----

// The slider stop for a limit: the last (unlimited) for 0, else the nearest
// non-zero stop, the lower one winning a tie.
function limitStop(kb) {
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

function renderLimit(kb) {
  const v = Number(kb) > 0 ? Number(kb) : 0;
  const stop = limitStop(v);
  const slider = $('limitSlider');
  slider.value = String(stop);
  slider.style.setProperty('--fill', ((stop / (LIMIT_STEPS.length - 1)) * 100).toFixed(2) + '%');
  setText($('limitLabel'), v > 0 ? fmtSpeed(v * 1024) : 'Unlimited');
}

// Called by renderSettingsBits: the speed card follows the settings.
function renderSpeedSettings(s) {
  renderLimit(s.speedLimitKB);
  if (s.parallel > 0) showParallel(Math.min(PARALLEL_MAX, Math.max(PARALLEL_MIN, s.parallel)));
}

// A slider drag sends only its last stop (200 ms after the last move); the
// exact dialog sends at once.
function setLimit(kb, immediately) {
  const v = Math.max(0, Math.round(Number(kb)) || 0);
  if (S.settings) S.settings.speedLimitKB = v;
  renderLimit(v);
  clearTimeout(JOB.limitTimer);
  const send = () => api.SetSpeedLimit(v).catch((e) => toast('err', 'Could not set speed limit', errText(e)));
  if (immediately) send();
  else JOB.limitTimer = setTimeout(send, 200);
  drawGraph();
}

// Limit typed in the exact dialog → KB/s: nothing, zero or less is unlimited;
// otherwise at least 32.
function exactLimitKB(text, factor) {
  const v = parseFloat(text);
  if (!(v > 0)) return 0;
  return Math.max(32, Math.round((v * factor) / 1024));
}

function openLimit() {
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

function applyExactLimit() {
  setLimit(exactLimitKB($('limitValue').value, Number($('limitUnit').value) || 1024), true);
  closeLimit();
}

// ---- speed graph ----

function graphTop(points, limit) {
  let top = Math.max(262144, ...points) * 1.15;
  if (limit * 1.12 > top) top = limit * 1.12;
  return top;
}

function graphSize() {
  const cv = $('speedGraph');
  return cv ? { w: cv.clientWidth, h: cv.clientHeight } : { w: 0, h: 0 };
}

function drawGraph(size) {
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
function drawSpeed() {
  drawGraph();
}

function bindTransfer() {
  $('jobActions').addEventListener('click', onJobAction);
  $('parMinus').addEventListener('click', () => setParallel((JOB.parallel || 3) - 1));
  $('parPlus').addEventListener('click', () => setParallel((JOB.parallel || 3) + 1));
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
  if (onUrlClick(e) || onNoticeClick(e)) return;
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
  bindDrawer();
  bindSupport();
  bindUpdate();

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
  bindLinkCard();
  bindList();
  bindTransfer();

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
