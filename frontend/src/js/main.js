// Start-up: the page-wide keys and clicks, the wiring of every screen's
// handlers and events, and init. Also the window tests' one hook.

import * as state from './state.js';
import * as focus from './focus.js';
import * as format from './format.js';
import * as icons from './icons.js';
import * as overlays from './overlays.js';
import * as theme from './theme.js';
import * as drawer from './drawer.js';
import * as support from './support.js';
import * as news from './news.js';
import * as legal from './legal.js';
import * as firstrun from './firstrun.js';
import * as link from './link.js';
import * as list from './list.js';
import * as transfer from './transfer.js';
import * as tree from './tree.js';
import { isTabKey, topLayer, trapTab, watchLayers } from './focus.js';
import { bindDrawer, chooseDir, openDirButton, renderSettingsBits, resetDrawer, saveSettings } from './drawer.js';
import { acceptTermsUpdate, obContinue, obFinish, openTermsUpdate, openWelcome, showObPage } from './firstrun.js';
import { hydrateIcons } from './icons.js';
import { closeDoc, docOpen, openDoc } from './legal.js';
import { bindLinkCard, offerClipboard } from './link.js';
import { bindList, loadJob, renderList, renderTabs } from './list.js';
import {
  bindUpdate,
  closeUpdate,
  newsOpen,
  onNoticeClick,
  onUrlClick,
  openHeldUpdate,
  openUpdate,
  renderNotices,
  renderUpdate,
  toggleNews,
} from './news.js';
import { closeDrawer, closeLimit, closeSupport, drawerOpen, formError, openDrawer, openSupport, setPhase, setupNeeded, showAppToast } from './overlays.js';
import { $, appInfo, FALLBACK_SETTINGS, listen, S } from './state.js';
import { bindSupport, resetSupport } from './support.js';
import { applyTheme, darkScheme, onDesktopTheme, onSystemScheme, toggleTheme } from './theme.js';
import { bindTransfer, drawSpeed, onJobLoaded, renderJob, renderSpeedSettings } from './transfer.js';

// Keys

export function isTextField(el) {
  if (!el) return false;
  if (el.isContentEditable || el.tagName === 'TEXTAREA') return true;
  if (el.tagName !== 'INPUT') return false;
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(el.type);
}

export function onKeyDown(e) {
  if (isTabKey(e)) {
    trapTab(e);
    return;
  }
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
    // Only the main screen takes a paste meant for the link field.
    if (topLayer() || newsOpen()) return;
    if (isTextField(document.activeElement)) return;
    const f = $('linkInput');
    if (!f) return;
    // Let the paste itself go on: it lands in the field that now has the focus.
    f.value = '';
    f.focus();
  }
}

// Wiring and start-up

export function onDocClick(e) {
  const doc = e.target.closest && e.target.closest('[data-doc]');
  if (doc) {
    e.preventDefault();
    openDoc(doc.dataset.doc);
    return;
  }
  if (onUrlClick(e) || onNoticeClick(e)) return;
  if (newsOpen() && !e.target.closest('#bellWrap')) toggleNews(false);
}

// What each screen's events set off in the others.
export function wireEvents() {
  listen('settings:render', renderSettingsBits);
  listen('settings:shown', renderSpeedSettings);
  listen('settings:save', saveSettings);
  listen('drawer:opening', resetDrawer);
  listen('support:opening', resetSupport);
  listen('update:info', renderUpdate);
  listen('update:open', openUpdate);
  listen('update:held', openHeldUpdate);
  listen('clipboard:offer', offerClipboard);
  listen('job:scanned', loadJob);
  listen('job:load', onJobLoaded);
  listen('job:render', renderJob);
  listen('list:tabs', renderTabs);
  listen('list:draw', renderList);
  listen('speed:draw', drawSpeed);
}

export function bindUI() {
  wireEvents();
  document.addEventListener('click', onDocClick);
  document.addEventListener('keydown', onKeyDown);
  watchLayers();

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
  // The link card's folder controls are the settings drawer's.
  $('destPath').addEventListener('click', chooseDir);
  $('destChange').addEventListener('click', chooseDir);
  $('destOpen').addEventListener('click', openDirButton);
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
    on('app:toast', showAppToast);
    on('app:theme', onDesktopTheme);
  }
}

export function showAppInfo(info) {
  Object.assign(appInfo, info || {});
  $('aboutVersion').textContent = info ? 'Version ' + info.shortVersion + ' · ' + info.language : '';
  $('aboutSlogan').textContent = (info && info.slogan) || '';
  $('aboutRights').textContent = (info && info.copyright) || '';
  if (info && info.slogan) $('obSlogan').textContent = info.slogan;
}

export async function init() {
  hydrateIcons(document);
  bindUI();

  let settings = null;
  let info = null;
  try {
    [settings, info] = await Promise.all([api.GetSettings(), api.AppInfo()]);
  } catch {
    // Either failed: the defaults below stand in.
  }
  S.settings = settings || Object.assign({}, FALLBACK_SETTINGS, { recentLinks: [] });
  showAppInfo(info);

  applyTheme(S.settings.theme);
  renderSettingsBits();
  setPhase('empty');

  const asked = [api.GetUpdate().then(renderUpdate, () => {}), api.GetNotices().then(renderNotices, () => {})];
  // Start-up is over once both answered; events keep them current from here.
  Promise.all(asked).then(() => (S.started = true));

  // The terms gate goes up before anything is awaited: an update offer
  // answered meanwhile must find it.
  if (!S.settings.termsAccepted) openWelcome();
  else if (appInfo.termsVersion && S.settings.termsAccepted !== appInfo.termsVersion) openTermsUpdate();

  // Before the clipboard is offered (it isn't under the terms gate): a
  // running job shown again blocks it.
  await showLoadedJob();
  offerClipboard();
}

// A job the application already holds (the page was loaded again, say after
// its process ended) comes back as it stands instead of an empty screen.
export async function showLoadedJob() {
  let job;
  try {
    job = await api.GetJob();
  } catch {
    return;
  }
  // A scan begun meanwhile answers for itself.
  if (!job || typeof job !== 'object' || S.phase !== 'empty') return;
  loadJob(job);
}

// The window tests' one way in: every module's exports by name, read live
// (tests wrap their scripts in `with (solvanePage) { ... }`).
const MODULES = [state, focus, format, icons, overlays, theme, tree, drawer, support, news, legal, firstrun, link, list, transfer];
const ownExports = { isTextField, onKeyDown, onDocClick, bindUI, showAppInfo, init, showLoadedJob };
Object.defineProperty(window, 'solvanePage', {
  value: new Proxy(ownExports, {
    has: (own, key) => key in own || MODULES.some((m) => key in m),
    get: (own, key) => (key in own ? own[key] : MODULES.find((m) => key in m)?.[key]),
  }),
});

init();
