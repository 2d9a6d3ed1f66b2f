// The frame every view relies on: view navigation with the location hash, the one modal host with
// its focus trap, the notice stack and the keyboard/pointer input mode.
import { $, $$, escapeHtml, icon } from './dom.js';
import { appSettings } from './settings-record.js';

export const VIEW_TITLES = {
  transfer: 'Transfer',
  queue: 'Queue',
  schedule: 'Schedule',
  activity: 'Activity',
  connections: 'Connections',
  settings: 'Settings',
};

export const isDesktopApp = typeof window.rorozavari?.invoke === 'function';

const isViewKey = (name) => typeof name === 'string' && Object.prototype.hasOwnProperty.call(VIEW_TITLES, name);

// Views owned elsewhere react to being shown through these hooks.
const shownHooks = new Map();
let settingsOpener = () => setView('settings');

export function onViewShown(name, hook) {
  shownHooks.set(name, hook);
}

export function setSettingsOpener(opener) {
  settingsOpener = opener;
}

export function openSettingsView(section) {
  settingsOpener(section);
}

function markCurrent(element, current) {
  element.classList.toggle('active', current);
  if (current) element.setAttribute('aria-current', 'page');
  else element.removeAttribute('aria-current');
}

export function setView(name) {
  if (!isViewKey(name)) return;
  for (const item of $$('.nav-item[data-view]')) markCurrent(item, item.dataset.view === name);
  markCurrent($('#settings-button'), name === 'settings');
  for (const section of $$('section.view')) section.classList.toggle('active', section.id === `${name}-view`);
  $('.topbar .eyebrow').textContent = 'Workspace';
  $('#view-title').textContent = VIEW_TITLES[name];
  if (location.hash !== `#${name}`) location.hash = name;
  window.scrollTo({ top: 0, left: 0, behavior: 'instant' });
  shownHooks.get(name)?.();
}

export function initialViewFromHash() {
  const name = location.hash.slice(1);
  return isViewKey(name) ? name : 'transfer';
}

function onHashChange() {
  const name = location.hash.slice(1);
  if (!isViewKey(name)) return;
  if ($(`#${name}-view`)?.classList.contains('active')) return;
  if (name === 'settings') openSettingsView();
  else setView(name);
}

export function wireNavigation() {
  for (const item of $$('.nav-item[data-view]')) {
    item.addEventListener('click', () => setView(item.dataset.view));
  }
  $('#settings-button').addEventListener('click', () => openSettingsView());
  $('#toolbar-settings').addEventListener('click', () => openSettingsView());
  for (const button of $$('[data-go-transfer]')) button.addEventListener('click', () => setView('transfer'));
}

export function installHashNavigation() {
  window.addEventListener('hashchange', onHashChange);
}

// ---- modal host ---------------------------------------------------------------------------------

let returnTarget = null;

export function isModalOpen() {
  return $('#modal-backdrop').classList.contains('open');
}

export function openModal(markup) {
  const backdrop = $('#modal-backdrop');
  if (!isModalOpen()) returnTarget = document.activeElement;
  const content = $('#modal-content');
  content.innerHTML = markup;
  const heading = $('h2', content);
  if (heading) {
    heading.id = 'modal-title';
    heading.tabIndex = -1;
  }
  backdrop.classList.add('open');
  backdrop.setAttribute('aria-hidden', 'false');
  const shell = $('.app-shell');
  shell.inert = true;
  shell.setAttribute('inert', '');
  shell.setAttribute('aria-hidden', 'true');
  document.body.classList.add('modal-open');
  (heading || $('#modal-close')).focus({ preventScroll: true });
  return content;
}

export function closeModal() {
  if (!isModalOpen()) return;
  const backdrop = $('#modal-backdrop');
  backdrop.classList.remove('open');
  const shell = $('.app-shell');
  shell.inert = false;
  shell.removeAttribute('inert');
  shell.removeAttribute('aria-hidden');
  if (returnTarget && returnTarget.isConnected) returnTarget.focus({ preventScroll: true });
  backdrop.setAttribute('aria-hidden', 'true');
  document.body.classList.remove('modal-open');
  returnTarget = null;
}

// Wires the buttons marked data-close inside the modal's current content.
export function wireModalCloseButtons(root = $('#modal-content')) {
  for (const button of $$('[data-close]', root)) button.addEventListener('click', closeModal);
}

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), a[href], [tabindex="0"]';

function focusableControls() {
  return $$(FOCUSABLE, $('#modal-backdrop')).filter((element) => element.getClientRects().length > 0);
}

function trapFocus(event) {
  const controls = focusableControls();
  if (controls.length === 0) return;
  const first = controls[0];
  const last = controls[controls.length - 1];
  const active = document.activeElement;
  if (event.shiftKey && (active === first || active?.id === 'modal-title')) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}

// Shift+Tab arrives on some keyboard layouts as the left-tab key, which only its key code names.
function isTabKey(event) {
  return event.key === 'Tab' || event.code === 'Tab' || event.keyCode === 9;
}

export function wireModalHost() {
  const backdrop = $('#modal-backdrop');
  $('#modal-close').addEventListener('click', closeModal);
  backdrop.addEventListener('click', (event) => {
    if (event.target === backdrop) closeModal();
  });
  document.addEventListener('keydown', (event) => {
    if (!isModalOpen()) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      closeModal();
    } else if (isTabKey(event)) {
      trapFocus(event);
    }
  });
}

// ---- notices ------------------------------------------------------------------------------------

const NOTICE_LIFETIME_MS = 4000;
const NOTICE_FADE_MS = 180;

// Titles that report a failure get the alert icon instead of the check mark.
const FAILURE_TITLE = /^(Could not|Cannot)\b|\b(failed|unavailable)$/i;
// Quick actions never pile notices over the dialog buttons: the oldest go first.
const NOTICES_SHOWN = 3;

export function toast(title, detail = '') {
  if (!appSettings.notifications) return;
  const notice = document.createElement('div');
  const failure = FAILURE_TITLE.test(String(title));
  notice.className = failure ? 'toast failure' : 'toast';
  const details = detail === '' || detail === null || detail === undefined ? '' : `<small>${escapeHtml(detail)}</small>`;
  notice.innerHTML = `${icon(failure ? 'alert' : 'check')}<div><strong>${escapeHtml(title)}</strong>${details}</div>`;
  const stack = $('#toast-stack');
  stack.append(notice);
  const shown = Array.from(stack.children).filter((child) => !child.classList.contains('leaving'));
  for (const old of shown.slice(0, Math.max(0, shown.length - NOTICES_SHOWN))) {
    old.classList.add('leaving');
    old.classList.remove('visible');
    setTimeout(() => old.remove(), NOTICE_FADE_MS);
  }
  void notice.offsetHeight;  // laid out once, so the entrance transition runs
  notice.classList.add('visible');
  setTimeout(() => {
    notice.classList.remove('visible');
    setTimeout(() => notice.remove(), NOTICE_FADE_MS);
  }, NOTICE_LIFETIME_MS);
}

// ---- input mode ---------------------------------------------------------------------------------

export function wireInputMode() {
  document.addEventListener('pointerdown', () => document.body.classList.remove('keyboard-input'), true);
  document.addEventListener('keydown', () => document.body.classList.add('keyboard-input'), true);
}
