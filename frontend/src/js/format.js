// Formatting of figures and texts: bytes, speeds, durations, counts,
// error texts and HTML escaping. No DOM, no state.

export const BYTE_UNITS = ['KiB', 'MiB', 'GiB', 'TiB'];

export function isNum(v) {
  return typeof v === 'number' && !Number.isNaN(v);
}

export function fmtBytes(b) {
  if (!isNum(b) || b < 0 || !Number.isFinite(b)) return '—';
  if (b < 1024) return Math.floor(b) + ' B';
  let v = b;
  let unit = -1;
  do {
    v /= 1024;
    unit++;
  } while (v >= 1024 && unit < BYTE_UNITS.length - 1);
  let decimals = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  // Rounding may carry into the next band: 99.999 KiB is 100 KiB, 1023.9 KiB is 1.00 MiB.
  const shown = Number(v.toFixed(decimals));
  if (shown >= 1024 && unit < BYTE_UNITS.length - 1) {
    v /= 1024;
    unit++;
    decimals = 2;
  } else if (shown >= 100) {
    decimals = 0;
  } else if (shown >= 10) {
    decimals = 1;
  }
  return v.toFixed(decimals) + ' ' + BYTE_UNITS[unit];
}

export function fmtSpeed(bps) {
  if (!(bps >= 1)) return '0 B/s';
  return fmtBytes(Math.round(bps)) + '/s';
}

export function pad2(n) {
  return (n < 10 ? '0' : '') + n;
}

export function fmtDur(sec) {
  if (!isNum(sec) || sec < 0 || !Number.isFinite(sec)) return '—';
  const t = Math.round(sec);
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  if (h > 99) return '> 99h';
  if (h > 0) return h + 'h ' + pad2(m) + 'm';
  if (m > 0) return m + 'm ' + pad2(s) + 's';
  return s + 's';
}

export function fmtNum(n) {
  return Number(n || 0).toLocaleString();
}

// "12 folders", "1 file": the number with the system's grouping and the word.
export function countWord(n, word) {
  const v = Number(n) || 0;
  return fmtNum(v) + ' ' + word + (v === 1 ? '' : 's');
}

// The text of a rejected bridge call (normally already a sentence).
export function errText(e) {
  let t;
  if (typeof e === 'string') t = e;
  else if (e && typeof e.message === 'string' && e.message) t = e.message;
  else t = String(e);
  t = t.trim();
  return t ? t.charAt(0).toUpperCase() + t.slice(1) : t;
}

export const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(text) {
  return String(text == null ? '' : text).replace(/[&<>"']/g, (c) => ESC_MAP[c]);
}

