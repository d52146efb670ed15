// Updates and news: the update pill, toast and dialog; the bell, its
// panel and the banner.

import { errText, esc, fmtBytes } from './format.js';
import { icon } from './icons.js';
import { focusSoon, formError, setupNeeded, toast } from './overlays.js';
import { $, appInfo } from './state.js';

// Update offer and news, as last pushed by the application.
// installError: InstallUpdate's refusal, shown until the dialog opens again.
export const U = { info: null, toasted: '', installError: '', held: false };
export const N = { list: [] };

export function updateOffered(info) {
  return !!info && ['available', 'downloading', 'installing', 'failed'].includes(info.state);
}

export function renderUpdate(info) {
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
      : appInfo.cloud === 'false'
        ? "Update checks aren't available in this copy"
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

export function openUpdate() {
  if (!U.info) return;
  // No dialog opens under the first run or the terms: it waits for their end.
  if (setupNeeded()) {
    U.held = true;
    return;
  }
  U.held = false;
  U.installError = '';
  $('updateDialog').hidden = false;
  renderUpdateDialog();
  focusSoon($('updGo').disabled ? 'updLater' : 'updGo');
}

// A mandatory update can't be put off unless it failed; nothing closes while
// the installer is being fetched or started.
// The first run or the terms dialog ended: the update dialog held back opens
// now, if its offer still stands.
export function openHeldUpdate() {
  if (!U.held) return;
  U.held = false;
  if (updateOffered(U.info)) openUpdate();
}

export function closeUpdate() {
  const info = U.info;
  if (info) {
    if (info.mandatory && info.state !== 'failed') return false;
    if (info.state === 'downloading' || info.state === 'installing') return false;
  }
  $('updateDialog').hidden = true;
  return true;
}

export function renderNotices(list) {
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

export function newsOpen() {
  return !$('newsPanel').hidden;
}

export function toggleNews(open) {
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

// ---- update dialog ----

export function renderUpdateDialog() {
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

export async function installUpdate() {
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
      toast('info', 'Downloading the update', 'Run it when it finishes to update Solvane Downloader.');
      return;
    }
  } catch (e) {
    U.installError = errText(e);
  }
  renderUpdateDialog();
}

export function bindUpdate() {
  $('updLater').addEventListener('click', closeUpdate);
  $('updGo').addEventListener('click', installUpdate);
}

// ---- news and announcements ----

export const LEVEL_ICON = { info: 'info', success: 'checkCircle', warning: 'alert', critical: 'alert' };

export function LEVEL(level) {
  return Object.prototype.hasOwnProperty.call(LEVEL_ICON, level) ? level : 'info';
}

// Identifiers the banner has already asked to mark seen.
export const seenAsked = new Set();

export function openNotices() {
  return N.list.filter((n) => !n.dismissed);
}

export function noticeById(key) {
  return N.list.find((n) => String(n.id) === key);
}

// Day and short month of a notice's start in the system's language; '' when
// it isn't a date.
export function noticeDate(text) {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleDateString(undefined, { day: 'numeric', month: 'short' });
}

export function ctaButton(n) {
  if (!n.ctaUrl) return '';
  return `<button type="button" class="btn xs" data-cta="${esc(n.id)}">${esc(n.ctaLabel || 'Open')}</button>`;
}

export function noticeItem(n) {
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

export function renderBanner(open) {
  const el = $('banner');
  const n = open.find((x) => !x.seen) || open.find((x) => ['critical', 'warning'].includes(LEVEL(x.level)));
  if (!n) {
    watchBanner(null);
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
  watchBanner(n);
}

// A notice in the banner counts as seen once the user could have read it: the
// banner was on screen this long, in total, while the window had the focus.
export const BANNER_READ_MS = 3000;
const BANNER_STEP_MS = 250;
const bannerWatch = { id: '', notice: null, shownMs: 0, timer: 0 };

function bannerReadable() {
  const el = $('banner');
  return (
    document.hasFocus() &&
    document.visibilityState === 'visible' &&
    !el.hidden &&
    !document.documentElement.classList.contains('onboarding') &&
    el.getClientRects().length > 0
  );
}

// Follows the notice the banner shows; an unseen one is marked seen once read.
function watchBanner(n) {
  const id = n && !n.seen && !seenAsked.has(String(n.id)) ? String(n.id) : '';
  if (id === bannerWatch.id) return;
  clearInterval(bannerWatch.timer);
  Object.assign(bannerWatch, { id, notice: n ? n.id : null, shownMs: 0, timer: 0 });
  if (!id) return;
  bannerWatch.timer = setInterval(() => {
    if (!bannerReadable()) return;
    bannerWatch.shownMs += BANNER_STEP_MS;
    if (bannerWatch.shownMs < BANNER_READ_MS) return;
    clearInterval(bannerWatch.timer);
    seenAsked.add(bannerWatch.id);
    api.MarkNoticesSeen([bannerWatch.notice]).catch(() => {});
  }, BANNER_STEP_MS);
}

// Clicks on a notice's button or ×; true when the click was one.
export function onNoticeClick(e) {
  const cta = e.target.closest('[data-cta]');
  const dismiss = !cta && e.target.closest('[data-dismiss]');
  const el = cta || dismiss;
  if (!el) return false;
  const n = noticeById(cta ? el.dataset.cta : el.dataset.dismiss);
  if (n && cta) api.OpenNotice(n.id).catch((err) => toast('err', "Couldn't open the link", errText(err)));
  else if (n) api.DismissNotice(n.id).catch(() => {});
  return true;
}

// Links to the web open in the user's browser, never in the page.
export function onUrlClick(e) {
  const a = e.target.closest('a[data-url]');
  if (!a) return false;
  e.preventDefault();
  if (a.dataset.url.startsWith('https://')) {
    api.OpenURL(a.dataset.url).catch((err) => toast('err', "Couldn't open the link", errText(err)));
  }
  return true;
}

