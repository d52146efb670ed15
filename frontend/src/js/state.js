// The page's one state `S`, the `$` shortcut, what AppInfo said at start,
// the settings that stand in when the application can't answer, the
// questions every screen asks of the state (canEdit, busy), and the event
// bus the screens talk through. The lowest layer: it imports nothing.

export const $ = (id) => document.getElementById(id);

export const S = {
  settings: null,
  phase: 'empty',
  job: null,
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
  started: false, // the start-up's update and news answers are in
};

// Used when the application can't tell us its settings at start.
export const FALLBACK_SETTINGS = {
  downloadDir: '',
  speedLimitKB: 0,
  parallel: 3,
  theme: 'dark',
  docsFormat: 'office',
  retries: 3,
  recentLinks: [],
};

// What AppInfo reported at start (termsVersion, shortVersion, …); empty when it failed.
export const appInfo = {};

// Writes markup (or text) only when it differs from what is there.
export function setHtml(el, html) {
  if (el && el._html !== html) {
    el._html = html;
    el.innerHTML = html;
  }
}

export function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

export function canEdit() {
  return S.state === 'ready' || S.state === 'stopped' || S.state === 'done';
}

export function busy() {
  return S.state === 'running' || S.state === 'paused';
}

// The page's events. A screen raises one (`emit`) where it needs another
// screen to act; main.js wires each to its handlers (`listen`), so no module
// calls one above or beside it. Handlers run at once, in the order wired.
const handlers = new Map();

export function listen(name, fn) {
  if (!handlers.has(name)) handlers.set(name, []);
  handlers.get(name).push(fn);
}

export function emit(name, ...args) {
  for (const fn of handlers.get(name) || []) fn(...args);
}
