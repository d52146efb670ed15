// Toasts, the phases of the main area, and the drawer and dialogs as a
// frame: opening, closing and where the focus goes. Their contents belong to
// the settings, support, speed and update screens.

import { esc } from './format.js';
import { icon } from './icons.js';
import { $, emit, S } from './state.js';

// Toasts

export const TOAST_ICON = { ok: 'checkCircle', err: 'xCircle', warn: 'alert', info: 'info' };

// action: { label, run } or nothing. duration 0 keeps it until closed.
// Returns a function that closes the toast.
export function toast(kind, title, message, action, duration) {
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

// A message the application sends by itself ("app:toast"): { kind, title, text }.
export function showAppToast(t) {
  if (!t || typeof t !== 'object' || typeof t.title !== 'string') return;
  toast(t.kind, t.title, typeof t.text === 'string' ? t.text : '');
}

// Phases

export function setPhase(phase) {
  S.phase = phase;
  $('emptyState').hidden = phase !== 'empty';
  $('scanCard').hidden = phase !== 'scanning';
  $('jobSection').hidden = phase !== 'job';
  const scanBtn = $('scanBtn');
  if (scanBtn) scanBtn.disabled = phase === 'scanning';
  if (phase === 'job') {
    requestAnimationFrame(() => {
      emit('list:draw');
      emit('speed:draw');
    });
  }
}

// Drawer and dialogs (their contents come with the settings, support, speed
// and update screens; the frame opens and closes them)

export function drawerOpen() {
  return $('drawer').classList.contains('open');
}

export function openDrawer() {
  emit('drawer:opening');
  $('scrim').classList.add('show');
  $('drawer').classList.add('open');
  $('drawer').setAttribute('aria-hidden', 'false');
  focusSoon('drawerClose');
}

export function closeDrawer() {
  const had = $('drawer').contains(document.activeElement);
  $('drawer').classList.remove('open');
  $('drawer').setAttribute('aria-hidden', 'true');
  $('scrim').classList.remove('show');
  if (had) $('settingsBtn').focus();
}

export function openSupport() {
  emit('support:opening');
  $('supportDialog').hidden = false;
  focusSoon('supName');
}

export function closeSupport() {
  $('supportDialog').hidden = true;
}

export function closeLimit() {
  $('limitDialog').hidden = true;
}

export function formError(id, text) {
  const el = $(id);
  if (!el) return;
  const msg = el.querySelector('.form-error-text') || el;
  msg.textContent = text || '';
  el.hidden = !text;
}

export function setupNeeded() {
  return !$('welcome').hidden || !$('termsUpdate').hidden;
}

export function focusSoon(id) {
  setTimeout(() => {
    const el = $(id);
    if (el && !el.closest('[hidden]')) el.focus();
  }, 60);
}
