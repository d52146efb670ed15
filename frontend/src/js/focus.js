// Keyboard focus: the modal layers (Tab and Shift+Tab stay inside the topmost
// one, the focus moves in when it opens and goes back to what opened it when
// it closes), and keeping the focus on the same control when a screen redraws
// the element that had it (a row's box or chevron, a tab, a job button).

import { $ } from './state.js';

// Modal layers, topmost first; the drawer (a class, not `hidden`) is last.
const LAYERS = ['docDialog', 'welcome', 'termsUpdate', 'updateDialog', 'supportDialog', 'limitDialog'];
const openers = new Map(); // layer element → the element focused when it opened

function layerShown(el) {
  return el.id === 'drawer' ? el.classList.contains('open') : !el.hidden;
}

// The modal layer the keyboard belongs to, or null.
export function topLayer() {
  for (const id of LAYERS) {
    const el = $(id);
    if (el && !el.hidden) return el;
  }
  const drawer = $('drawer');
  return drawer && drawer.classList.contains('open') ? drawer : null;
}

function visible(el) {
  if (el.closest('[hidden]') || el.getClientRects().length === 0) return false;
  return getComputedStyle(el).visibility !== 'hidden';
}

// The elements of `root` that Tab reaches, in order.
export function tabbables(root) {
  const sel =
    'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';
  return [...root.querySelectorAll(sel)].filter(
    (el) => !el.disabled && el.tabIndex >= 0 && !(el.type === 'hidden') && visible(el),
  );
}

// Tab at either end of the topmost layer wraps around inside it.
export function isTabKey(e) {
  // Shift+Tab may come as the key GTK calls ISO_Left_Tab.
  return e.key === 'Tab' || e.code === 'Tab' || e.keyCode === 9;
}

export function trapTab(e) {
  if (!isTabKey(e) || e.altKey || e.ctrlKey || e.metaKey) return;
  const layer = topLayer();
  if (!layer) return;
  const items = tabbables(layer);
  e.preventDefault();
  if (!items.length) return;
  const at = items.indexOf(document.activeElement);
  let next;
  if (at < 0) next = e.shiftKey ? items.length - 1 : 0;
  else next = (at + (e.shiftKey ? items.length - 1 : 1)) % items.length;
  items[next].focus();
}

function onLayerShown(el) {
  const active = document.activeElement;
  if (!openers.has(el)) openers.set(el, active && active !== document.body && !el.contains(active) ? active : null);
  // Each screen focuses its own first field; where none did, the first control.
  setTimeout(() => {
    if (!layerShown(el) || el.contains(document.activeElement) || topLayer() !== el) return;
    const first = tabbables(el)[0];
    if (first) first.focus();
  }, 120);
}

function onLayerHidden(el) {
  const opener = openers.get(el);
  openers.delete(el);
  const active = document.activeElement;
  const lost = !active || active === document.body || el.contains(active);
  if (!lost) return;
  // The opener, if it is still there and usable; else the layer now on top.
  if (opener && opener.isConnected && !opener.disabled && visible(opener)) {
    const under = topLayer();
    if (!under || under.contains(opener)) {
      opener.focus();
      return;
    }
  }
  const under = topLayer();
  const first = under && tabbables(under)[0];
  if (first) first.focus();
  else if (active && el.contains(active)) active.blur();
}

// Follows every layer's opening and closing, however it happens.
export function watchLayers() {
  const seen = new Map();
  const check = () => {
    for (const id of [...LAYERS, 'drawer']) {
      const el = $(id);
      if (!el) continue;
      const shown = layerShown(el);
      if (seen.get(el) === shown) continue;
      const first = !seen.has(el);
      seen.set(el, shown);
      if (first && !shown) continue;
      if (shown) onLayerShown(el);
      else onLayerHidden(el);
    }
  };
  const obs = new MutationObserver(check);
  for (const id of [...LAYERS, 'drawer']) {
    const el = $(id);
    if (el) obs.observe(el, { attributes: true, attributeFilter: ['hidden', 'class'] });
  }
  check();
}

// The next job button when one takes another's place.
const ACT_AFTER = { pause: 'resume', resume: 'pause', start: 'pause', retry: 'pause' };

// What the focused control is, in terms that survive its redraw; null when
// it isn't one a redraw replaces.
export function focusKey() {
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  const row = el.closest('#listScroll .row');
  if (row) {
    const part = ['box', 'chev', 'reveal'].find((c) => el.classList.contains(c));
    return part ? { row: row._i, part } : null;
  }
  if (el.dataset.tab && el.closest('#tabs')) return { tab: el.dataset.tab };
  if (el.dataset.act && el.closest('#jobActions')) return { act: el.dataset.act };
  return null;
}

// Puts the focus back on the control `key` names, if the redraw took it away.
export function refocus(key) {
  if (!key) return;
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  let target = null;
  if (key.part) {
    const row = [...$('listScroll').querySelectorAll('.row')].find((r) => r._i === key.row && !r.hidden);
    target = row && row.querySelector('.' + key.part);
  } else if (key.tab) {
    target = $('tabs').querySelector(`[data-tab="${key.tab}"]`);
  } else if (key.act) {
    const box = $('jobActions');
    const by = (act) => box.querySelector(`[data-act="${act}"]:not([disabled])`);
    target = by(key.act) || by(ACT_AFTER[key.act]) || box.querySelector('[data-act]:not([disabled])');
  }
  if (target) target.focus({ preventScroll: true });
}
