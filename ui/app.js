// The page: view navigation and the backend facts it shows. Every backend call goes through
// invokeDesktop; nothing else reaches the program.

const VIEW_TITLES = {
  transfer: 'Transfer',
  queue: 'Queue',
  schedule: 'Schedule',
  activity: 'Activity',
  connections: 'Connections',
  settings: 'Settings',
};

const $ = (selector, root = document) => root.querySelector(selector);
const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

function invokeDesktop(command, args = {}) {
  return window.rorozavari.invoke(command, args);
}

function setView(name) {
  if (!Object.prototype.hasOwnProperty.call(VIEW_TITLES, name)) return;
  for (const item of $$('.nav-item[data-view]')) {
    const current = item.dataset.view === name;
    item.classList.toggle('active', current);
    if (current) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  }
  const settings = $('#settings-button');
  settings.classList.toggle('active', name === 'settings');
  if (name === 'settings') settings.setAttribute('aria-current', 'page');
  else settings.removeAttribute('aria-current');
  for (const section of $$('section.view')) {
    section.classList.toggle('active', section.id === `${name}-view`);
  }
  $('.topbar .eyebrow').textContent = 'Workspace';
  $('#view-title').textContent = VIEW_TITLES[name];
  if (location.hash !== `#${name}`) location.hash = name;
  window.scrollTo({ top: 0, behavior: 'instant' });
}

function wireNavigation() {
  for (const item of $$('.nav-item[data-view]')) {
    item.addEventListener('click', () => setView(item.dataset.view));
  }
  $('#settings-button').addEventListener('click', () => setView('settings'));
  $('#toolbar-settings').addEventListener('click', () => setView('settings'));
  for (const button of $$('[data-go-transfer]')) {
    button.addEventListener('click', () => setView('transfer'));
  }
  window.addEventListener('hashchange', () => {
    const name = location.hash.slice(1);
    const section = document.getElementById(`${name}-view`);
    if (!Object.prototype.hasOwnProperty.call(VIEW_TITLES, name)) return;
    if (section && section.classList.contains('active')) return;
    setView(name);
  });
}

async function showVersion() {
  try {
    const version = await invokeDesktop('get_app_version');
    $('#app-version').textContent = `v.${version}`;
  } catch (error) {
    console.error(String(error));
  }
}

wireNavigation();
const initialView = location.hash.slice(1);
setView(Object.prototype.hasOwnProperty.call(VIEW_TITLES, initialView) ? initialView : 'transfer');
showVersion();
