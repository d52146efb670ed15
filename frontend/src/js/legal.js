// The legal viewer and the small Markdown reader of its documents.

import { esc } from './format.js';
import { $ } from './state.js';

// Legal documents.
export const DOC_NAMES = ['terms', 'privacy', 'disclaimer', 'licenses'];
export const docCache = {};
export let docShown = '';

// Legal documents

export function docOpen() {
  return !$('docDialog').hidden;
}

export async function openDoc(name) {
  if (!DOC_NAMES.includes(name)) return;
  docShown = name;
  $('docDialog').hidden = false;
  for (const tab of document.querySelectorAll('.doc-tab')) {
    const on = tab.dataset.doc === name;
    tab.classList.toggle('selected', on);
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  const body = $('docBody');
  if (!Object.prototype.hasOwnProperty.call(docCache, name)) {
    body.innerHTML = '<p class="muted">Loading…</p>';
    let html;
    try {
      html = renderMd(await pageText('legal/' + name + '.md'));
    } catch (e) {
      if (docShown === name) {
        body.innerHTML =
          '<p class="doc-error">This document could not be opened. Please reinstall Solvane Downloader.</p>';
      }
      return;
    }
    docCache[name] = html;
    // Another tab may have been chosen while this one loaded.
    if (docShown !== name || !docOpen()) return;
  }
  body.innerHTML = docCache[name];
  body.scrollTop = 0;
}

export function closeDoc() {
  $('docDialog').hidden = true;
  docShown = '';
}

// One of the page's own files as text.
export async function pageText(path) {
  const r = await fetch(path, { cache: 'no-store' });
  // Files of the app: scheme may come back without an HTTP status.
  if (!r.ok && r.status !== 0) throw new Error('HTTP ' + r.status);
  return r.text();
}

// Inline Markdown: `code`, [text](address) shown as its text, **bold**, *italic*.
export function mdInline(text) {
  return text
    .split(/(`[^`]+`)/)
    .map((part) => {
      if (part.length > 2 && part.startsWith('`') && part.endsWith('`')) {
        return '<code>' + esc(part.slice(1, -1)) + '</code>';
      }
      return esc(part)
        .replace(/\[([^\]]+)\]\([^)\s]*\)/g, '$1')
        .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
        .replace(/(^|[^*\w])\*(?=\S)(.+?)\*(?!\w)/g, '$1<em>$2</em>');
    })
    .join('');
}

// The Markdown the legal documents are written in: headings (#, ##, ###),
// paragraphs, "- " lists, fenced code blocks and inline marks.
export function renderMd(md) {
  const out = [];
  let para = null; // { slot, lines }
  let list = null; // { slot, items }
  let code = null; // lines of an open fence

  const endPara = () => {
    if (!para) return;
    const text = para.lines.join(' ');
    const cls = text.startsWith('Solvane Downloader · ') ? ' class="doc-meta"' : '';
    out[para.slot] = `<p${cls}>${mdInline(text)}</p>`;
    para = null;
  };
  const endList = () => {
    if (!list) return;
    out[list.slot] = '<ul>' + list.items.map((i) => `<li>${mdInline(i)}</li>`).join('') + '</ul>';
    list = null;
  };

  for (const line of String(md).replace(/\r/g, '').split('\n')) {
    if (code) {
      if (line.startsWith('```')) {
        out.push('<pre><code>' + esc(code.join('\n')) + '</code></pre>');
        code = null;
      } else {
        code.push(line);
      }
      continue;
    }
    if (line.startsWith('```')) {
      endPara();
      endList();
      code = [];
      continue;
    }
    const h = /^(#{1,3}) (.*)$/.exec(line);
    if (h) {
      endPara();
      endList();
      const n = h[1].length;
      out.push(`<h${n}>${mdInline(h[2].trim())}</h${n}>`);
      continue;
    }
    if (line.startsWith('- ')) {
      endPara();
      if (!list) list = { slot: out.push('') - 1, items: [] };
      list.items.push(line.slice(2).trim());
      continue;
    }
    if (!line.trim()) {
      endPara();
      endList();
      continue;
    }
    // Text after a list item ends the list, so everything stays in its order.
    endList();
    if (!para) para = { slot: out.push('') - 1, lines: [] };
    para.lines.push(line.trim());
  }
  // A code block still open at the end is dropped.
  endPara();
  endList();
  return out.join('');
}

