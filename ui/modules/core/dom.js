// Small helpers every view uses: element lookup, escaping for markup, byte counts, stored JSON
// and the stroke icon set.

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

const MARKUP_CHARACTERS = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#039;' };

// Every piece of data that goes into markup passes through here.
export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (character) => MARKUP_CHARACTERS[character]);
}

// What replaceMarkup last put into each element.
const shownMarkup = new WeakMap();

// Replaces an element's markup only when it differs from what this put there last, so a redraw of
// the same content keeps the nodes under the user's pointer and focus: a click whose press and
// release fall on either side of the redraw still lands. Answers whether it replaced them. An
// element filled this way is filled only this way.
export function replaceMarkup(element, markup) {
  if (shownMarkup.get(element) === markup) return false;
  element.innerHTML = markup;
  shownMarkup.set(element, markup);
  return true;
}

const BYTE_UNITS = ['bytes', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(count) {
  if (!count) return '0 bytes';
  const index = Math.min(4, Math.max(0, Math.floor(Math.log(count) / Math.log(1024))));
  const value = count / 1024 ** index;
  const digits = value >= 10 || index === 0 ? 0 : 1;
  return `${value.toFixed(digits)} ${BYTE_UNITS[index]}`;
}

export function readStoredJson(key, fallback) {
  try {
    const text = localStorage.getItem(key);
    if (text === null) return fallback;
    const value = JSON.parse(text);
    return value === null ? fallback : value;
  } catch {
    return fallback;
  }
}

// Items built from backend paths carry the path they stand for.
export function filePath(item) {
  return item?.kestrelRelativePath || item?.name || '';
}

const ICON_PATHS = {
  nas: '<rect x="4" y="4" width="16" height="7" rx="1.5"/><rect x="4" y="13" width="16" height="7" rx="1.5"/><path d="M8 7.5h.01M8 16.5h.01M12 7.5h4M12 16.5h4"/>',
  folder: '<path d="M3 7.5A1.5 1.5 0 0 1 4.5 6H9l2 2h8.5A1.5 1.5 0 0 1 21 9.5v8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z"/>',
  shield: '<path d="M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z"/><path d="M8.5 12l2.5 2.5 4.5-5"/>',
  calendar: '<rect x="4" y="5" width="16" height="15" rx="2"/><path d="M4 10h16M9 3v4M15 3v4"/>',
  key: '<circle cx="8" cy="14" r="4"/><path d="M11 11l8-8M16 6l2 2M14 8l2 2"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7"/>',
  alert: '<path d="M12 4l9 16H3z"/><path d="M12 10v4M12 17h.01"/>',
  copy: '<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V5.5A1.5 1.5 0 0 0 14.5 4h-9A1.5 1.5 0 0 0 4 5.5v9A1.5 1.5 0 0 0 5.5 16H8"/>',
  clock: '<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>',
  computer: '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/>',
  more: '<path d="M6 12h.01M12 12h.01M18 12h.01"/>',
  refresh: '<path d="M20 11a8 8 0 0 0-14.3-4.9L4 8M4 4v4h4M4 13a8 8 0 0 0 14.3 4.9L20 16M20 20v-4h-4"/>',
  chevron: '<path d="M9 6l6 6-6 6"/>',
};

export function icon(name) {
  const paths = ICON_PATHS[name] || ICON_PATHS.check;
  return `<svg class="icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false">${paths}</svg>`;
}
