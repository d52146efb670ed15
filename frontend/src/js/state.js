// The page's one state `S`, the `$` shortcut, what AppInfo said at start,
// the settings that stand in when the application can't answer, and the
// questions every screen asks of the state (canEdit, busy).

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

export function canEdit() {
  return S.state === 'ready' || S.state === 'stopped' || S.state === 'done';
}

export function busy() {
  return S.state === 'running' || S.state === 'paused';
}
