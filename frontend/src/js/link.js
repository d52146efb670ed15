// The link card: the link field with its recent links, the Paste button,
// the clipboard offer, dropping a link, and the scan with its progress card.

import { countWord, errText, esc } from './format.js';
import { icon } from './icons.js';
import { formError, setPhase, setupNeeded, toast } from './overlays.js';
import { $, busy, emit, S } from './state.js';

export const LINK = {
  recent: [], // links listed in the drop-down
  recentTimer: 0,
  dragDepth: 0,
  scanSeq: 0, // the newest scan the page started; older answers are dropped
  active: -1, // the recent link the arrow keys are on
};

export const RECENT_SHOWN = 6;

export function showLinkError(text) {
  formError('linkError', text);
}

export function hideLinkError() {
  formError('linkError', '');
}

export function hideRecent() {
  clearTimeout(LINK.recentTimer);
  $('recentList').hidden = true;
  setRecentActive(-1);
  $('linkInput').setAttribute('aria-expanded', 'false');
}

// Marks the recent link the arrow keys are on (-1: none); the focus stays in
// the field, which names the item as its active descendant.
export function setRecentActive(k) {
  LINK.active = k;
  const f = $('linkInput');
  let activeId = '';
  for (const item of $('recentList').querySelectorAll('[data-recent]')) {
    const on = Number(item.dataset.recent) === k;
    item.classList.toggle('active', on);
    item.setAttribute('aria-selected', on ? 'true' : 'false');
    if (on) activeId = item.id;
  }
  if (activeId) f.setAttribute('aria-activedescendant', activeId);
  else f.removeAttribute('aria-activedescendant');
}

// Up and down move through the recent links (opening the list when it is
// closed), Enter takes the one marked.
function onRecentKey(e) {
  const list = $('recentList');
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    if (list.hidden) showRecent();
    if (list.hidden) return;
    e.preventDefault();
    const n = LINK.recent.length;
    const k = LINK.active;
    setRecentActive(e.key === 'ArrowDown' ? (k + 1) % n : k <= 0 ? n - 1 : k - 1);
    return true;
  }
  if (e.key === 'Enter' && !list.hidden && LINK.active >= 0) {
    e.preventDefault();
    takeRecent(LINK.active);
    return true;
  }
  return false;
}

function takeRecent(k) {
  const link = LINK.recent[k];
  if (!link) return;
  $('linkInput').value = link;
  hideRecent();
  scan();
}

// Lists the recent links under an empty field.
export function showRecent() {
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
          `<button type="button" class="recent-item" role="option" aria-selected="false" tabindex="-1" ` +
          `id="recent-${k}" data-recent="${k}" title="${esc(l)}">` +
          `${icon('history')}<span>${esc(l)}</span></button>`,
      )
      .join('');
  $('recentList').hidden = false;
  $('linkInput').setAttribute('aria-expanded', 'true');
  setRecentActive(-1);
}

export function onRecentDown(e) {
  const item = e.target.closest('[data-recent]');
  if (!item) return;
  // Mouse-down keeps the focus in the field, so the list doesn't vanish first.
  e.preventDefault();
  takeRecent(Number(item.dataset.recent));
}

// The Paste button: the clipboard's text into the field.
export async function pasteLink() {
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
// The longest text the Paste button puts in the field.
export const PASTE_MAX = 4000;

// The clipboard's text for the Paste button: whatever it holds, as Ctrl+V
// would paste it (Scan then says what's wrong with it). A window without the
// plain-text command can only give a Drive link.
export async function readClipboard() {
  let text;
  try {
    text = await api.ClipboardText();
  } catch {
    text = await api.ClipboardLink();
  }
  return String(text == null ? '' : text).trim().slice(0, PASTE_MAX);
}

export function hideClipHint() {
  $('clipHint').hidden = true;
}

// Offers a Drive link found on the clipboard, once per link taken.
export async function offerClipboard() {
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

export function takeClipLink() {
  const link = $('clipHint').dataset.link || '';
  if (!link) return;
  S.clipOffered = link;
  $('linkInput').value = link;
  hideClipHint();
  scan();
}

// Dragging anything over the window lights the field; entries and exits are
// counted so that moving over nested elements doesn't flicker.
export function onDragEnter(e) {
  e.preventDefault();
  LINK.dragDepth++;
  $('linkField').classList.add('drop');
}

export function onDragLeave() {
  LINK.dragDepth = Math.max(0, LINK.dragDepth - 1);
  if (!LINK.dragDepth) $('linkField').classList.remove('drop');
}

export function onDrop(e) {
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

export function setScanText(title, line) {
  $('scanTitle').textContent = title;
  $('scanLine').textContent = line;
}

export function onScanProgress(p) {
  if (S.phase !== 'scanning' || !p) return;
  const current = p.current ? String(p.current) : '';
  setScanText(
    current ? 'Reading “' + current + '”…' : 'Reading from Google Drive…',
    countWord(p.folders, 'folder') + ' · ' + countWord(p.files, 'file') + ' found',
  );
}

export async function scan() {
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
  emit('job:scanned', result);
  // The application put the link at the top of the recent links.
  api.GetSettings().then(
    (s) => {
      if (s && S.settings) S.settings.recentLinks = s.recentLinks;
    },
    () => {},
  );
}

export function cancelScan() {
  api.CancelScan().catch(() => {});
}

export function bindLinkCard() {
  const f = $('linkInput');
  // The recent links would drop over an error under the field: while one
  // shows, they open only from the arrow keys.
  f.addEventListener('focus', () => {
    if ($('linkError').hidden) showRecent();
  });
  f.addEventListener('input', () => {
    hideLinkError();
    showRecent();
  });
  f.addEventListener('blur', () => {
    clearTimeout(LINK.recentTimer);
    LINK.recentTimer = setTimeout(() => ($('recentList').hidden = true), 120);
  });
  f.addEventListener('keydown', (e) => {
    if (onRecentKey(e)) return;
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

  window.addEventListener('dragenter', onDragEnter);
  window.addEventListener('dragleave', onDragLeave);
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', onDrop);
  window.addEventListener('focus', () => offerClipboard());

  if (typeof on === 'function') on('scan:progress', onScanProgress);
}

