// The file list: loading a scanned job into the nodes (tree.js), the tabs,
// the filter, and the virtualised list that keeps only the visible rows as
// pooled elements.

import { focusKey, refocus } from './focus.js';
import { esc, fmtBytes, fmtNum, fmtSpeed } from './format.js';
import { icon, ICONS, KIND_COLOR, KIND_ICON, kindOf } from './icons.js';
import { setPhase, toast } from './overlays.js';
import { $, canEdit, emit, S, setText } from './state.js';
import { allocAgg, downloadable, flatList, isFin, LIST, listView, mirrorRow, nodeAt, NODES, pathOf, recomputeAgg, selectionSummary, subtreeEnds } from './tree.js';

export const ROW_H = 42;

export const FIN = ['done', 'skipped'];
export const TABS = [
  { key: 'all', label: 'All' },
  { key: 'active', label: 'Downloading' },
  { key: 'queued', label: 'Queued' },
  { key: 'done', label: 'Completed' },
  { key: 'failed', label: 'Failed' },
];
export const TAB_MATCH = {
  all: null,
  active: ['active', 'retrying'],
  queued: ['queued', 'paused'],
  done: ['done', 'skipped'],
  failed: ['failed'],
};
export const LIST_EXTRA = 4; // rows kept above and below the visible ones
export const OPEN_ALL_MAX = 400; // trees this small open every folder
export const WARN_SHOWN = 6;

// A column of the answer: the array itself when it has one entry per node
// (its entries are checked where they are read), else `fill` for every node.
function column(a, n, fill) {
  return Array.isArray(a) && a.length === n ? a : new Array(n).fill(fill);
}

// Loads a job as the application sends it: the nodes as columns (one array
// per field, entry i for node i) and a first tick whose rows are columns too.
export function loadJob(result) {
  const res = result || {};
  const c = res.nodes && typeof res.nodes === 'object' ? res.nodes : {};
  const n = Number.isInteger(c.count) && c.count > 0 ? c.count : 0;
  S.job = {
    title: res.title || '',
    usingAPI: !!res.usingAPI,
    warnings: Array.isArray(res.warnings) ? res.warnings : [],
  };
  // The answer's name array becomes the column as it is; the rest is read
  // once into typed arrays.
  const name = column(c.name, n, '');
  // Paths come only where they aren't the parent's path, '/' and the name.
  const pathAt = Array.isArray(c.pathAt) ? c.pathAt : [];
  const given = Array.isArray(c.path) ? c.path : [];
  const parent = column(c.parent, n, -1);
  const size = column(c.size, n, -1);
  const flags = column(c.flags, n, 0);
  const mimeOf = column(c.mime, n, -1);
  const mimes = Array.isArray(c.mimes) ? c.mimes : [];
  const reasons = Array.isArray(c.reasons) ? c.reasons : [];
  const depth = Int32Array.from(column(c.depth, n, 0));
  const mime = new Array(n);
  const st = new Array(n);
  const folder = new Uint8Array(n);
  const err = new Map();
  const par = new Int32Array(n);
  const sz = new Float64Array(n);
  let folders = 0;
  let files = 0;
  const roots = [];
  const pathSet = new Map();
  for (let i = 0; i < n; i++) {
    const f = flags[i] & 1;
    const na = flags[i] >>> 1;
    const reason = na ? reasons[na - 1] : '';
    mime[i] = mimes[mimeOf[i]] || '';
    folder[i] = f;
    st[i] = f ? '' : na ? 'na' : 'queued';
    if (reason && typeof reason === 'string') err.set(i, reason);
    sz[i] = typeof size[i] === 'number' ? size[i] : -1;
    const p = parent[i];
    par[i] = p >= 0 && p < i ? p : -1;
    if (f) folders++;
    else files++;
    if (par[i] < 0) roots.push(i);
  }
  NODES.count = n;
  NODES.name = name;
  for (let k = 0; k < pathAt.length && k < given.length; k++) {
    if (pathAt[k] >= 0 && pathAt[k] < n) pathSet.set(pathAt[k], String(given[k]));
  }
  NODES.pathSet = pathSet;
  NODES.mime = mime;
  NODES.depth = depth;
  NODES.folder = folder;
  NODES.st = st;
  NODES.sp = new Float64Array(n);
  NODES.err = err;
  LIST.par = par;
  LIST.sz = sz;
  LIST.dn = new Float64Array(n);
  LIST.code = new Uint8Array(n);
  S.end = subtreeEnds(depth, folder);
  S.checked = new Uint8Array(n);
  S.expanded = new Uint8Array(n);
  const openAll = n <= OPEN_ALL_MAX;
  for (let i = 0; i < n; i++) {
    if (downloadable(i)) S.checked[i] = 1;
    else if (folder[i] && (openAll || depth[i] === 0)) S.expanded[i] = 1;
  }
  // Sums are kept only where they are read: for folders, for the top-level
  // nodes and for any node that has nodes under it.
  const slot = new Int32Array(n).fill(-1);
  for (let i = 0; i < n; i++) {
    const q = par[i];
    if (q >= 0) slot[q] = 0;
    if (folder[i]) slot[i] = 0;
    mirrorRow(i);
  }
  for (const i of roots) slot[i] = 0;
  let slots = 0;
  for (let i = 0; i < n; i++) if (slot[i] === 0) slot[i] = ++slots - 1;
  LIST.slot = slot;
  LIST.slots = slots;
  LIST.roots = roots;
  LIST.folders = folders;
  LIST.files = files;
  S.agg = allocAgg(slots);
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
  renderWarnings();
  recomputeAgg();
  emit('job:load', res.tick);
  emit('settings:render');
  setPhase('job');
  $('listScroll').scrollTop = 0;
  emit('job:render');
  renderTabs();
  renderList();
  if (!n || !files) toast('info', 'This folder is empty', 'Nothing to download.');
}

export function renderWarnings() {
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

// Node indices shown: the tree (closed folders skipped through their end),
// or, with another tab or a filter, the matching files as a flat list.
export function computeRows() {
  const { count: n, folder, st, name } = NODES;
  const rows = [];
  if (!flatList()) {
    const end = S.end;
    const open = S.expanded;
    let i = 0;
    while (i < n) {
      rows.push(i);
      i = folder[i] && !open[i] ? end[i] : i + 1;
    }
  } else {
    const match = TAB_MATCH[S.tab] || null;
    const q = S.search.toLowerCase();
    for (let i = 0; i < n; i++) {
      if (folder[i]) continue;
      if (match && !match.includes(st[i])) continue;
      if (q && !String(pathOf(i) || name[i] || '').toLowerCase().includes(q)) continue;
      rows.push(i);
    }
  }
  S.rows = rows;
  S.rowsDirty = false;
}

export function renderTabs() {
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
    const keep = focusKey();
    $('tabs').innerHTML = TABS.map((t) => {
      const on = t.key === S.tab;
      const bad = t.key === 'failed' && counts.failed > 0 ? ' bad' : '';
      return (
        `<button type="button" role="tab" class="tab${on ? ' selected' : ''}" data-tab="${t.key}" ` +
        `aria-selected="${on}">${t.label}<span class="count${bad}">${fmtNum(counts[t.key])}</span></button>`
      );
    }).join('');
    refocus(keep);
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

export function chooseTab(key) {
  if (!Object.hasOwn(TAB_MATCH, key) || key === S.tab) return;
  S.tab = key;
  S.rowsDirty = true;
  $('listScroll').scrollTop = 0;
  renderTabs();
  renderList();
}

// Coalesces redraws to one per animation frame.
export function queueList() {
  if (LIST.raf) return;
  LIST.raf = requestAnimationFrame(() => {
    LIST.raf = 0;
    renderList();
  });
}

export function newRowEl(parent) {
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

export function renderList(view) {
  if (S.phase !== 'job' || !S.end) return;
  const at = view || listView();
  if (S.rowsDirty) computeRows();
  const box = $('listScroll');
  // A box or chevron with the focus may be redrawn: the focus follows its row.
  const keep = box.contains(document.activeElement) ? focusKey() : null;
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
  refocus(keep);
}

// What a row would show, as text: the row is redrawn only when it changes.
export function rowSig(i, flat, edit) {
  const f = flat ? 1 : 0;
  const e = edit ? 1 : 0;
  if (NODES.folder[i]) {
    const a = S.agg;
    const k = LIST.slot[i];
    return (
      `F${i}|${f}|${S.expanded[i]}|${a.sel[k]}|${a.fin[k]}|${a.done[k]}|${a.size[k]}|${a.sizeAll[k]}|` +
      `${a.started[k]}|${a.all[k]}|${a.unk[k]}|${a.unkAll[k]}|${e}`
    );
  }
  const err = NODES.err.get(i) || '';
  return (
    `f${i}|${f}|${NODES.st[i]}|${LIST.dn[i]}|${LIST.sz[i]}|${Math.floor(NODES.sp[i] / 1024)}|${err}|` +
    `${S.checked[i]}|${e}|${NODES.name[i]}|${pathOf(i)}`
  );
}

// A pooled row keeps its elements; a redraw rewrites only the parts whose
// markup changed and sets the name as text. Scrolling then mostly changes
// text instead of building elements, each of which would cost the engine a
// style pass. The wrappers have display: contents, so they add no boxes.
export function rowParts(el) {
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
export function kindSprite() {
  if ($('kindIcons')) return;
  const names = [...new Set(Object.values(KIND_ICON))];
  const symbols = names.map((n) => `<symbol id="kind-${n}" viewBox="0 0 24 24">${ICONS[n] || ''}</symbol>`).join('');
  document.body.insertAdjacentHTML(
    'beforeend',
    `<svg id="kindIcons" width="0" height="0" style="position:absolute" aria-hidden="true">${symbols}</svg>`,
  );
}

export function setKind(parts, kind) {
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

export function setPart(parts, key, html) {
  if (parts.html[key] === html) return;
  parts.html[key] = html;
  parts[key].innerHTML = html;
}

export function renderRow(el, i, flat, edit) {
  const sig = rowSig(i, flat, edit);
  if (sig === el._sig) return;
  el._sig = sig;
  el._i = i;
  const r = nodeAt(i);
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
export function leadHtml(r, i, flat) {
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

export function rowBoxHtml(r, i, edit) {
  const title = edit ? 'Include in download' : 'Selection is locked while downloading';
  if (r.f) {
    const a = S.agg;
    const k = LIST.slot[i];
    const all = a.all[k];
    const state = all > 0 && a.sel[k] === all ? 'true' : a.sel[k] > 0 ? 'mixed' : 'false';
    return boxHtml(state, !edit || all === 0, title);
  }
  return boxHtml(S.checked[i] ? 'true' : 'false', !edit || r.st === 'na', title);
}

export function boxHtml(state, disabled, title) {
  const mark = state === 'true' ? icon('check') : state === 'mixed' ? icon('minus') : '';
  return (
    `<button type="button" class="box" role="checkbox" aria-checked="${state}" title="${title}"` +
    `${disabled ? ' disabled' : ''}>${mark}</button>`
  );
}

export function sizeText(r, i) {
  if (!r.f) return fmtBytes(r.s);
  const a = S.agg;
  const k = LIST.slot[i];
  if (!(a.sizeAll[k] > 0)) return '—';
  return fmtBytes(a.sizeAll[k]) + (a.unkAll[k] > 0 ? '+' : '');
}

export function barHtml(pct, cls) {
  const w = Math.max(0, Math.min(100, pct));
  return `<span class="rbar${cls ? ' ' + cls : ''}"><i style="width:${w.toFixed(1)}%"></i></span>`;
}

export function stHtml(iconName, text, cls, title) {
  return (
    `<span class="st${cls ? ' ' + cls : ''}"${title ? ` title="${esc(title)}"` : ''}>${icon(iconName)}` +
    `<span class="st-text">${esc(text)}</span></span>`
  );
}

export function fileStatus(r, i) {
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

export function folderStatus(i) {
  const a = S.agg;
  const k = LIST.slot[i];
  const all = a.all[k];
  const sel = a.sel[k];
  if (!all) return stHtml('ban', 'Empty', 'quiet');
  if (!a.started[k]) {
    const text = fmtNum(sel) + (sel !== all ? ' of ' + fmtNum(all) : '') + (all === 1 ? ' file' : ' files');
    return `<span class="st quiet"><span class="st-text">${text}</span></span>`;
  }
  const fin = a.fin[k];
  const pct = a.size[k] > 0 && !a.unk[k] ? (a.done[k] / a.size[k]) * 100 : sel > 0 ? (fin / sel) * 100 : 0;
  const green = fin === sel && sel > 0;
  return barHtml(pct, green ? 'green' : '') + `<span class="pct">${fmtNum(fin)}/${fmtNum(sel)}</span>`;
}

// ---- selection ----

export function toggleCheck(i) {
  if (!canEdit()) return;
  if (!(i >= 0 && i < NODES.count)) return;
  if (NODES.folder[i]) {
    const a = S.agg;
    const k = LIST.slot[i];
    if (k < 0 || !a.all[k]) return;
    const v = a.sel[k] === a.all[k] ? 0 : 1;
    const end = S.end[i];
    for (let j = i + 1; j < end; j++) if (downloadable(j)) S.checked[j] = v;
  } else {
    if (NODES.st[i] === 'na') return;
    S.checked[i] = S.checked[i] ? 0 : 1;
  }
  afterSelection();
}

export function toggleAll() {
  if (!canEdit()) return;
  const sum = selectionSummary();
  const v = sum.files === sum.all ? 0 : 1;
  for (let i = 0; i < NODES.count; i++) if (downloadable(i)) S.checked[i] = v;
  afterSelection();
}

export function afterSelection() {
  recomputeAgg();
  if (flatList()) S.rowsDirty = true;
  emit('job:render');
  renderTabs();
  renderList();
}

export function toggleOpen(i) {
  if (!NODES.folder[i]) return;
  S.expanded[i] = S.expanded[i] ? 0 : 1;
  S.rowsDirty = true;
  renderList();
}

export function expandAll() {
  for (let i = 0; i < NODES.count; i++) if (NODES.folder[i]) S.expanded[i] = 1;
  S.rowsDirty = true;
  renderList();
}

export function collapseAll() {
  for (let i = 0; i < NODES.count; i++) if (NODES.folder[i]) S.expanded[i] = NODES.depth[i] === 0 ? 1 : 0;
  S.rowsDirty = true;
  $('listScroll').scrollTop = 0;
  renderList();
}

export function revealRow(i) {
  api.RevealFile(i).catch(() => {});
}

export function onListClick(e) {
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
  if (e.target.closest('.chev') || (NODES.folder[i] && !flatList())) toggleOpen(i);
}

export function onListDblClick(e) {
  const rowEl = e.target.closest('.row');
  if (!rowEl || rowEl._i < 0 || e.target.closest('.box') || e.target.closest('.reveal')) return;
  const i = rowEl._i;
  if (i < NODES.count && !NODES.folder[i] && isFin(NODES.st[i])) revealRow(i);
}

export function onFilterInput() {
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

export function bindList() {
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

