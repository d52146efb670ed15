// Icons: file kinds by extension, the kind colours, the page's icon set
// (24 x 24, 2 px round strokes) and hydrateIcons for `data-icon` elements.

// File kinds

export const KIND_EXT = {};
(() => {
  const table = {
    video: 'mp4 mkv mov avi webm m4v wmv flv mpg mpeg 3gp m2ts vob',
    image: 'jpg jpeg png gif webp bmp svg heic heif tif tiff raw cr2 nef psd ico avif',
    audio: 'mp3 wav flac aac m4a ogg opus wma aiff',
    archive: 'zip rar 7z tar gz tgz bz2 xz iso dmg',
    pdf: 'pdf',
    doc: 'doc docx odt rtf txt md pages epub',
    sheet: 'xls xlsx csv ods numbers',
    slides: 'ppt pptx odp key',
    code: 'js ts py go java c cpp h cs html css json xml sh rb php rs kt swift sql yml yaml ipynb',
    app: 'exe msi apk bat cmd',
  };
  for (const [kind, exts] of Object.entries(table)) {
    for (const ext of exts.split(' ')) KIND_EXT[ext] = kind;
  }
})();

export const KIND_ICON = {
  folder: 'folder',
  doc: 'doc',
  sheet: 'sheet',
  slides: 'slides',
  video: 'video',
  image: 'image',
  audio: 'audio',
  archive: 'archive',
  pdf: 'pdf',
  code: 'code',
  app: 'app',
  file: 'file',
};

// A row is a scanned node: n (name), f (folder flag), m (MIME type).
export function kindOf(row) {
  if (row.f) return 'folder';
  const mime = row.m || '';
  if (mime.endsWith('.document')) return 'doc';
  if (mime.endsWith('.spreadsheet')) return 'sheet';
  if (mime.endsWith('.presentation')) return 'slides';
  const name = row.n || '';
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return 'file';
  return Object.prototype.hasOwnProperty.call(KIND_EXT, name.slice(dot + 1).toLowerCase())
    ? KIND_EXT[name.slice(dot + 1).toLowerCase()]
    : 'file';
}

// Folders take the theme's folder colour, everything else its file colour.
export function KIND_COLOR(kind) {
  return kind === 'folder' ? 'var(--folder)' : 'var(--file)';
}

// Icons: 24 × 24 grid, 2 px round strokes; play, pause and stop are filled.

export const FILE_OUTLINE = '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>';

export const ICONS = {
  link:
    '<path d="M10 14a4 4 0 0 0 5.66 0l3-3a4 4 0 0 0-5.66-5.66l-1 1"/>' +
    '<path d="M14 10a4 4 0 0 0-5.66 0l-3 3a4 4 0 0 0 5.66 5.66l1-1"/>',
  clipboard:
    '<rect x="8" y="3" width="8" height="4" rx="1"/>' +
    '<path d="M16 5h2a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2h2"/>',
  search: '<circle cx="11" cy="11" r="7"/><path d="M20 20l-4-4"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  folderOpen:
    '<path d="M3 17V7a2 2 0 0 1 2-2h4l2 2h6a2 2 0 0 1 2 2v1"/>' +
    '<path d="M3 17l2.5-5.7A2 2 0 0 1 7.3 10H21l-2.5 7.6A2 2 0 0 1 16.6 19H5a2 2 0 0 1-2-2z"/>',
  file: FILE_OUTLINE,
  doc: FILE_OUTLINE + '<path d="M9 9h1M9 13h6M9 17h6"/>',
  pdf: FILE_OUTLINE + '<path d="M9.5 18v-6h2a2 2 0 0 1 0 4h-2"/>',
  sheet: FILE_OUTLINE + '<path d="M8 12h8v6H8zM8 15h8M12 12v6"/>',
  slides: FILE_OUTLINE + '<rect x="8" y="11.5" width="8" height="6" rx="1"/>',
  video: '<rect x="3" y="6" width="13" height="12" rx="2"/><path d="M16 10.5l5-3v9l-5-3"/>',
  image: '<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="2"/><path d="M21 15l-5-5-10 10"/>',
  audio: '<path d="M9 18V6l11-2v12"/><circle cx="6.5" cy="18" r="2.5"/><circle cx="17.5" cy="16" r="2.5"/>',
  archive:
    '<rect x="3" y="4" width="18" height="5" rx="1"/>' +
    '<path d="M5 9v9a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V9M10 13h4"/>',
  code: '<path d="M8 7l-5 5 5 5M16 7l5 5-5 5M13.5 4l-3 16"/>',
  app: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M3 9h18M6.5 6.5h.01M9.5 6.5h.01"/>',
  play: '<path d="M7 4.8v14.4a1.2 1.2 0 0 0 1.8 1l11.4-7.2a1.2 1.2 0 0 0 0-2L8.8 3.8A1.2 1.2 0 0 0 7 4.8z"/>',
  pause: '<rect x="5.5" y="4" width="4.5" height="16" rx="1.3"/><rect x="14" y="4" width="4.5" height="16" rx="1.3"/>',
  stop: '<rect x="5" y="5" width="14" height="14" rx="2.5"/>',
  retry:
    '<path d="M3.5 12a8.5 8.5 0 0 1 14.8-5.7L20.5 8.5"/><path d="M20.5 3.5v5h-5"/>' +
    '<path d="M20.5 12a8.5 8.5 0 0 1-14.8 5.7L3.5 15.5"/><path d="M3.5 20.5v-5h5"/>',
  settings:
    '<path d="M4 6h9M17 6h3M4 12h3M11 12h9M4 18h11M19 18h1"/>' +
    '<circle cx="15" cy="6" r="2"/><circle cx="9" cy="12" r="2"/><circle cx="17" cy="18" r="2"/>',
  sun:
    '<circle cx="12" cy="12" r="4"/>' +
    '<path d="M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4"/>',
  moon: '<path d="M20 14.5A8 8 0 0 1 9.5 4 8.5 8.5 0 1 0 20 14.5z"/>',
  monitor: '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M9 20h6M12 16v4"/>',
  chevron: '<path d="M9 6l6 6-6 6"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  checkCircle: '<circle cx="12" cy="12" r="9"/><path d="M8 12.5l2.8 2.8L16 9.8"/>',
  x: '<path d="M6 6l12 12M18 6L6 18"/>',
  xCircle: '<circle cx="12" cy="12" r="9"/><path d="M9 9l6 6M15 9l-6 6"/>',
  alert:
    '<path d="M10.3 4.3L2.7 17.5a2 2 0 0 0 1.7 3h15.2a2 2 0 0 0 1.7-3L13.7 4.3a2 2 0 0 0-3.4 0z"/>' +
    '<path d="M12 9.5v4M12 17h.01"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 7.8h.01"/>',
  eye: '<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>',
  eyeOff:
    '<path d="M4 4l16 16"/>' +
    '<path d="M9.9 5.2A10 10 0 0 1 12 5c6.4 0 10 7 10 7a17 17 0 0 1-2.6 3.4M6.6 6.6C3.7 8.4 2 12 2 12s3.6 7 10 7a9.6 9.6 0 0 0 5.4-1.6"/>' +
    '<path d="M10 10a3 3 0 0 0 4 4"/>',
  key: '<circle cx="8" cy="15" r="4"/><path d="M11 12l9-9M16 7l3 3M14 9l2 2"/>',
  zap: '<path d="M13 2L4 14h7l-1 8 9-12h-7z"/>',
  layers: '<path d="M12 3l9 5-9 5-9-5z"/><path d="M3 12.5l9 5 9-5"/><path d="M3 16.5l9 5 9-5"/>',
  download: '<path d="M12 3v12M7 10l5 5 5-5M4 20h16"/>',
  hardDrive:
    '<rect x="3" y="13" width="18" height="7" rx="2"/>' +
    '<path d="M5.5 13l2.1-6.6A2 2 0 0 1 9.5 5h5a2 2 0 0 1 1.9 1.4L18.5 13M7 16.5h.01M10 16.5h.01"/>',
  minus: '<path d="M5 12h14"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>',
  expand: '<path d="M7 9l5-5 5 5M7 15l5 5 5-5"/>',
  collapse: '<path d="M7 4l5 5 5-5M7 20l5-5 5 5"/>',
  reveal:
    '<path d="M14 4h6v6M20 4l-8 8"/>' +
    '<path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4"/>',
  history: '<path d="M3.5 12a8.5 8.5 0 1 0 2.6-6.1L3.5 8.5"/><path d="M3.5 3.5v5h5M12 7.5V12l3 2"/>',
  skip: '<path d="M5 5l10 7-10 7z"/><path d="M19 5v14"/>',
  ban: '<circle cx="12" cy="12" r="9"/><path d="M5.6 5.6l12.8 12.8"/>',
  help: '<circle cx="12" cy="12" r="9"/><path d="M9.5 9.5a2.5 2.5 0 0 1 4.9.7c0 1.7-2.4 2.3-2.4 3.8M12 17h.01"/>',
  mail: '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3.5 7l8.5 6 8.5-6"/>',
  send: '<path d="M21 3L10 14"/><path d="M21 3l-7 18-4-7-7-4z"/>',
  shield: '<path d="M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6z"/>',
  bell: '<path d="M6 16v-5a6 6 0 0 1 12 0v5l2 2H4z"/><path d="M10 20.5a2 2 0 0 0 4 0"/>',
  megaphone: '<path d="M4 10v4h3l10 5V5L7 10H4z"/><path d="M7 14l1.2 5h3l-1-4.2"/><path d="M20.5 10v4"/>',
};

export const FILLED_ICONS = new Set(['play', 'pause', 'stop']);

// The markup of one icon; a name outside the set gives an empty one.
export function icon(name) {
  const body = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : '';
  const paint = FILLED_ICONS.has(name)
    ? 'fill="currentColor" stroke="none"'
    : 'fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"';
  return `<svg class="ic" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false" ${paint}>${body}</svg>`;
}

// Puts the icon named by data-icon at the start of each element, once.
export function hydrateIcons(root) {
  const scope = root || document;
  const els = [];
  if (scope.nodeType === 1 && scope.hasAttribute('data-icon')) els.push(scope);
  els.push(...scope.querySelectorAll('[data-icon]'));
  for (const el of els) {
    if (el.dataset.iconDone) continue;
    el.dataset.iconDone = '1';
    el.insertAdjacentHTML('afterbegin', icon(el.dataset.icon));
  }
}

