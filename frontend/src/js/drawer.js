// Settings and the settings drawer: saveSettings, the controls that show
// the settings (renderSettingsBits), the download folder, the API key, the
// about box.

import { errText } from './format.js';
import { icon } from './icons.js';
import { openSupport, toast } from './overlays.js';
import { $, busy, emit, FALLBACK_SETTINGS, S } from './state.js';
import { applyTheme, THEME } from './theme.js';

let savedTimer = 0;

// Saves go out one at a time, each laid over the answer to the one before,
// so the last answer is the record the application stored last.
let saveChain = Promise.resolve();

// Lays patch over a copy of the settings and saves it; the application answers
// with the record it stored (repaired), which becomes ours. True when saved.
export function saveSettings(patch) {
  const run = saveChain.then(() => saveNow(patch));
  saveChain = run;
  return run;
}

async function saveNow(patch) {
  const next = Object.assign({}, S.settings || FALLBACK_SETTINGS, patch);
  let saved = false;
  try {
    S.settings = await api.SaveSettings(next);
    saved = true;
    showSaved();
  } catch (e) {
    toast('err', 'Could not save settings', errText(e));
    // The application went back to what it has in effect: show that.
    try {
      const current = await api.GetSettings();
      if (current && typeof current === 'object') S.settings = current;
    } catch {
      // Keep what the page had.
    }
  }
  renderSettingsBits();
  return saved;
}

export function showSaved() {
  const note = $('savedNote');
  note.classList.add('show');
  clearTimeout(savedTimer);
  savedTimer = setTimeout(() => note.classList.remove('show'), 1400);
}

// Marks the button of a switch whose data-value equals value.
export function setSeg(seg, value) {
  if (!seg) return;
  for (const b of seg.querySelectorAll('[data-value]')) {
    const on = b.dataset.value === String(value);
    b.classList.toggle('selected', on);
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
}

// Brings every settings control on the page in line with S.settings.
export function renderSettingsBits() {
  const s = S.settings || FALLBACK_SETTINGS;
  for (const el of document.querySelectorAll('[data-setting-text="downloadDir"]')) {
    el.textContent = s.downloadDir || '';
    el.title = s.downloadDir || '';
  }
  for (const seg of document.querySelectorAll('.seg[data-setting]')) {
    setSeg(seg, s[seg.dataset.setting]);
  }
  for (const el of document.querySelectorAll('[data-dir-control]')) el.disabled = busy();
  // The drawer's Change says why it is off (to screen readers too).
  $('dirBusyHint').hidden = !busy();
  if (busy()) $('drawerDirChange').setAttribute('aria-describedby', 'dirBusyHint');
  else $('drawerDirChange').removeAttribute('aria-describedby');
  emit('settings:shown', s);
  renderDrawerBits(s);
}

// ---- settings drawer ----

// The drawer's retries list and toggles (the switches go through setSeg).
export function renderDrawerBits(s) {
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
export function onSegPress(btn) {
  const seg = btn.closest('.seg[data-setting]');
  if (!seg || !seg.closest('#drawer')) return;
  const field = seg.dataset.setting;
  const raw = btn.dataset.value;
  const value = field === 'overwrite' ? raw === 'true' : raw;
  const current = (S.settings || FALLBACK_SETTINGS)[field];
  if (current === value) return;
  if (field === 'theme') {
    // The page changes at once; the save follows, and the stored choice is
    // applied again once it answered (the desktop may have changed meanwhile).
    applyTheme(value);
    saveSettings({ theme: value }).then((saved) => {
      if (saved && THEME.choice === value) applyTheme(S.settings.theme);
    });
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
export async function chooseDir() {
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
export function openDirButton() {
  const call = S.phase === 'job' ? api.OpenDownloadFolder() : api.OpenPath('');
  call.catch((e) => toast('err', "Couldn't open the folder", errText(e)));
}

// The drawer opens: a key typed earlier and not saved is dropped, the field
// shows what is stored.
export function resetDrawer() {
  $('apiKey').value = (S.settings && S.settings.apiKey) || '';
  setKeyShown(false);
  $('keyResult').hidden = true;
}

export function keyResult(ok, text) {
  const el = $('keyResult');
  el.className = 'key-result ' + (ok ? 'ok' : 'bad');
  el.textContent = text;
  el.hidden = false;
}

export function setKeyShown(plain) {
  const field = $('apiKey');
  const btn = $('keyShow');
  field.type = plain ? 'text' : 'password';
  btn.innerHTML = icon(plain ? 'eyeOff' : 'eye');
  btn.title = plain ? 'Hide' : 'Show';
  btn.setAttribute('aria-label', plain ? 'Hide the key' : 'Show the key');
}

export async function testKey() {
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

export async function saveKey() {
  const key = $('apiKey').value.trim();
  if (await saveSettings({ apiKey: key })) {
    $('apiKey').value = (S.settings && S.settings.apiKey) || '';
    keyResult(true, key ? 'Saved. It will be used from the next scan.' : 'Key removed.');
  }
}

export function toggleAdvanced() {
  const body = $('advBody');
  body.hidden = !body.hidden;
  $('advMore').textContent = body.hidden ? 'Show' : 'Hide';
  $('advToggle').setAttribute('aria-expanded', body.hidden ? 'false' : 'true');
}

// Five taps on the about logo, each within 2.5 s of the last, show the credits.
export const logoTaps = { count: 0, last: 0 };

export function onLogoTap() {
  const now = Date.now();
  logoTaps.count = now - logoTaps.last <= 2500 ? logoTaps.count + 1 : 1;
  logoTaps.last = now;
  if (logoTaps.count >= 5) $('credits').hidden = false;
}

export async function checkUpdates() {
  const btn = $('updCheck');
  const status = $('updStatus');
  btn.disabled = true;
  status.textContent = 'Checking…';
  try {
    const info = await api.CheckForUpdates();
    emit('update:info', info);
    if (info && info.state === 'none') {
      toast('ok', "You're up to date", 'Version ' + info.current + ' is the latest.');
    } else {
      emit('update:open');
    }
  } catch (e) {
    status.textContent = errText(e);
  } finally {
    btn.disabled = false;
  }
}

export function bindDrawer() {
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

