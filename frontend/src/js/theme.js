// Theme: the stored choice resolved against the desktop's preference, the
// app-bar toggle, and following the desktop while "system" is chosen.

import { icon } from './icons.js';
import { $, emit } from './state.js';

// The theme the user chose last ("dark", "light" or "system"): what the
// desktop's changes are resolved against, even before its save has answered.
export const THEME = { choice: 'dark' };

export const darkScheme = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

// The desktop's preference as the window reports it ("app:theme", { dark }),
// sent as the page starts listening and on every change; until it has come,
// the engine's colour scheme stands in.
const DESKTOP = { dark: null };

function desktopDark() {
  if (DESKTOP.dark !== null) return DESKTOP.dark;
  return !(darkScheme && !darkScheme.matches);
}

export function resolveTheme(theme) {
  if (theme === 'light') return 'light';
  if (theme === 'system') return desktopDark() ? 'dark' : 'light';
  return 'dark';
}

export function applyTheme(theme) {
  THEME.choice = theme === 'light' || theme === 'system' ? theme : 'dark';
  const resolved = resolveTheme(theme);
  document.documentElement.dataset.theme = resolved;
  const btn = $('themeBtn');
  const dark = resolved === 'dark';
  btn.innerHTML = icon(dark ? 'sun' : 'moon');
  btn.dataset.icon = dark ? 'sun' : 'moon';
  btn.dataset.iconDone = '1';
  btn.title = dark ? 'Switch to light theme' : 'Switch to dark theme';
  emit('speed:draw');
}

export function onSystemScheme() {
  if (THEME.choice === 'system') applyTheme('system');
}

export function onDesktopTheme(report) {
  DESKTOP.dark = Boolean(report && report.dark);
  onSystemScheme();
}

export function toggleTheme() {
  const next = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
  applyTheme(next);
  emit('settings:save', { theme: next });
}

