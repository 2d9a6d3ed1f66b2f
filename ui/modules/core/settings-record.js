// The page's own preferences, kept in local storage. Backend settings live in the backend.
import { $, readStoredJson } from './dom.js';
import { page } from './state.js';

export const SETTINGS_KEY = 'dirirodEvuvoroSettings';

const DEFAULT_SETTINGS = {
  conflictRule: 'Ask me what to do',
  notifications: true,
  retentionDays: 90,
  reducedMotion: 'system',
};

function loadSettings() {
  const stored = readStoredJson(SETTINGS_KEY, {});
  const overlay = stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
  return { ...DEFAULT_SETTINGS, ...overlay };
}

export const appSettings = loadSettings();
export let conflictRule = appSettings.conflictRule;

export function replaceSettings(record) {
  for (const key of Object.keys(appSettings)) delete appSettings[key];
  Object.assign(appSettings, record);
}

export function persistSettings() {
  localStorage.setItem(SETTINGS_KEY, JSON.stringify(appSettings));
}

export function applySettings() {
  conflictRule = appSettings.conflictRule;
  const label = $('#conflict-button strong');
  if (label) {
    if (page.selectedPeer) label.textContent = 'Review matches on receiver';
    else label.textContent = conflictRule === 'Skip identical files' ? 'Skip identical files' : 'Keep both files';
  }
  document.documentElement.classList.toggle('force-reduced-motion', appSettings.reducedMotion === 'reduce');
}
