// The scanned job as the page holds it: the nodes as per-node columns
// (names, paths and statuses in plain arrays, numbers in typed ones), their
// sums by folder, and the list's geometry read before a redraw. Read by the
// list and the transfer view; it draws nothing.

import { $, S } from './state.js';

// The scan's nodes, one entry per node in depth-first order. A column per
// field instead of an object per node: a 100,000-node scan then costs the
// page a few arrays instead of 100,000 objects. Sizes and bytes done are
// LIST.sz and LIST.dn, parents LIST.par.
export const NODES = {
  count: 0,
  name: [], // as scanned (or renamed by the server)
  // Paths below the download folder ('/' between parts) are the parent's
  // path, '/' and the name, joined when asked for (pathOf); only the others
  // (given so by the scan, or renamed by the server) are kept, by node.
  pathSet: new Map(),
  mime: [],
  depth: new Int32Array(0),
  folder: new Uint8Array(0), // 1 = folder
  st: [], // status: '' for folders, 'na', 'queued', then what the ticks say
  sp: new Float64Array(0), // bytes per second
  err: new Map(), // node → its error, or why it can't be downloaded
};

// One node as an object ({ i, p, f, n, m, s, d, path, st, dn, sp, e }), for
// the code that draws a row; changing it changes nothing.
export function nodeAt(i) {
  return {
    i,
    p: LIST.par[i],
    f: NODES.folder[i] === 1,
    n: NODES.name[i],
    m: NODES.mime[i],
    s: LIST.sz[i],
    d: NODES.depth[i],
    path: pathOf(i),
    st: NODES.st[i],
    dn: LIST.dn[i],
    sp: NODES.sp[i],
    e: NODES.err.get(i) || '',
  };
}

// A node's path below the download folder.
export function pathOf(i) {
  const own = NODES.pathSet.get(i);
  if (own !== undefined) return own;
  const p = LIST.par[i];
  return p >= 0 && p < i ? pathOf(p) + '/' + NODES.name[i] : String(NODES.name[i]);
}

// Every node's path, in node order.
export function allPaths() {
  return Array.from({ length: NODES.count }, (_, i) => pathOf(i));
}

export const LIST = {
  pool: [], // row elements; _pos is the row position shown (-1: spare), _sig what was drawn
  par: new Int32Array(0), // parent index, -1 for the top
  sz: new Float64Array(0), // size, -1 when not given
  dn: new Float64Array(0), // bytes done
  code: new Uint8Array(0), // ST_* status code
  roots: [], // top-level nodes
  slot: new Int32Array(0), // where a folder's (or top-level node's) sums are in S.agg, -1 for other files
  slots: 0, // length of the S.agg arrays
  folders: 0,
  files: 0,
  selFailed: 0, // selected files that failed (for the "remaining" test)
  tabSig: '',
  allSig: '',
  raf: 0,
  filterTimer: 0,
};

export function isFin(st) {
  return st === 'done' || st === 'skipped';
}

// The aggregate pass reads typed mirrors of the rows' hot fields (parent,
// size, bytes done, status as a code) rather than the row objects.
export const ST_FOLDER = 0;
export const ST_NA = 1;
export const ST_QUEUED = 2;
export const ST_FIN = 3;
export const ST_FAILED = 4;
export const ST_OTHER = 5;
export const ST_CODE = { na: ST_NA, queued: ST_QUEUED, done: ST_FIN, skipped: ST_FIN, failed: ST_FAILED };

// The status code the aggregate pass reads, from the node's status.
export function mirrorRow(i) {
  LIST.code[i] = NODES.folder[i] ? ST_FOLDER : ST_CODE[NODES.st[i]] || ST_OTHER;
}

export function downloadable(i) {
  return !NODES.folder[i] && NODES.st[i] !== 'na';
}

export function allocAgg(n) {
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
export function subtreeEnds(depth, folder) {
  const n = depth.length;
  const end = new Int32Array(n);
  const open = [];
  for (let i = 0; i < n; i++) {
    while (open.length && depth[open[open.length - 1]] >= depth[i]) end[open.pop()] = i;
    if (folder[i]) open.push(i);
    else end[i] = i + 1;
  }
  while (open.length) end[open.pop()] = n;
  return end;
}

// One reverse pass: in depth-first order every child comes after its parent,
// so a node's sums are complete when the walk reaches it. A file counts into
// its own slot when it has one (a top-level file), else straight into its
// parent's; a node with a slot then adds its sums into its parent's.
export function recomputeAgg() {
  const n = NODES.count;
  let a = S.agg;
  if (!a || a.all.length !== LIST.slots) a = S.agg = allocAgg(LIST.slots);
  else for (const k in a) a[k].fill(0);
  const { all, sel, fin, unk, size, done, started, sizeAll, unkAll } = a;
  const checked = S.checked;
  const { par, sz, dn, code, slot } = LIST;
  let selFailed = 0;
  for (let i = n - 1; i >= 0; i--) {
    const own = slot[i];
    const p = par[i];
    const up = p >= 0 ? slot[p] : -1;
    const c = code[i];
    if (c > ST_NA) {
      const t = own >= 0 ? own : up;
      const s = sz[i];
      const known = s >= 0;
      all[t] += 1;
      if (known) sizeAll[t] += s;
      else unkAll[t] += 1;
      if (checked[i]) {
        const finished = c === ST_FIN;
        sel[t] += 1;
        if (known) size[t] += s;
        else unk[t] += 1;
        done[t] += finished && known ? s : dn[i];
        if (finished) fin[t] += 1;
        if (c !== ST_QUEUED || dn[i] > 0) started[t] = 1;
        if (c === ST_FAILED) selFailed++;
      }
    }
    if (own >= 0 && up >= 0) {
      all[up] += all[own];
      sel[up] += sel[own];
      fin[up] += fin[own];
      unk[up] += unk[own];
      size[up] += size[own];
      done[up] += done[own];
      sizeAll[up] += sizeAll[own];
      unkAll[up] += unkAll[own];
      started[up] |= started[own];
    }
  }
  LIST.selFailed = selFailed;
}

// Over the downloadable files: all of them, the selected ones, their known
// bytes, and how many selected ones have no size.
export function selectionSummary() {
  const a = S.agg;
  let files = 0;
  let all = 0;
  let bytes = 0;
  let unknown = 0;
  if (a) {
    for (const i of LIST.roots) {
      const k = LIST.slot[i];
      all += a.all[k];
      files += a.sel[k];
      bytes += a.size[k];
      unknown += a.unk[k];
    }
  }
  return { files, all, bytes, unknown };
}

export function finishedSelected() {
  let fin = 0;
  if (S.agg) for (const i of LIST.roots) fin += S.agg.fin[LIST.slot[i]];
  return fin;
}

export function flatList() {
  return S.tab !== 'all' || S.search !== '';
}

// Where the list is scrolled to and how tall it is, read before a redraw
// writes anything (a read after a write makes the engine lay the page out
// again in the middle of the redraw).
export function listView() {
  const box = $('listScroll');
  return { top: box.scrollTop, height: box.clientHeight };
}
