// The Settings view: keep-awake and the device name (kept by the backend), the page's own
// preferences, the sharing state, an identity problem with its reset, and history clearing. Also
// the "Name this device" dialog and the keep-awake status texts, which the Queue view shows too.
import { $, $$, escapeHtml, icon } from '../core/dom.js';
import { applyLocalDeviceInfo, invokeDesktop } from '../core/backend.js';
import { page } from '../core/state.js';
import { appSettings, applySettings, persistSettings, replaceSettings } from '../core/settings-record.js';
import { closeModal, openModal, setView, toast } from '../core/shell.js';
import { openNetworkSafety } from './sharing.js';
import { refreshLocationBrowser } from './locations.js';
import { persistActivity, renderActivity } from './activity.js';
import { clearHistoryFromSettings } from './activity-details.js';

const SECTIONS = ['transfers', 'connections', 'app'];
const NAME_LIMIT = 48;
let activeSettingsSection = 'transfers';

export function powerStatusText(status) {
  if (status.error) return `Keep-awake unavailable: ${status.error}`;
  if (!status.enabled) return 'Keep-awake off · enable in Settings on each computer';
  if (status.active) return 'Keep-awake request active on this device · screen may turn off';
  return 'Keep-awake ready · no active request on this device';
}

export function renderPowerStatus() {
  const text = powerStatusText(page.powerStatus);
  const line = $('#power-status');
  if (line) {
    line.textContent = text;
    line.classList.remove('hidden');
    line.hidden = false;
    line.classList.toggle('power-warning', Boolean(page.powerStatus.error));
  }
  const settingsLine = $('#settings-power-status');
  if (settingsLine) settingsLine.textContent = text;
}

export async function refreshPowerStatus() {
  try {
    page.powerStatus = await invokeDesktop('get_power_status');
  } catch {
    page.powerStatus = { enabled: page.powerStatus.enabled, active: false, error: 'Could not read power protection status' };
  }
  renderPowerStatus();
}

export function showSettingsSection(key) {
  const section = SECTIONS.includes(key) ? key : 'transfers';
  activeSettingsSection = section;
  for (const button of $$('[data-settings-section]')) {
    const current = button.dataset.settingsSection === section;
    button.classList.toggle('active', current);
    if (current) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  for (const panel of $$('[data-settings-panel]')) {
    panel.classList.toggle('active', panel.dataset.settingsPanel === section);
  }
}

function row(label, help, control, id) {
  return `<div class="settings-row">
    <div class="settings-label">${id ? `<label for="${id}">${label}</label>` : `<strong>${label}</strong>`}<small>${help}</small></div>
    <div class="settings-control">${control}</div>
  </div>`;
}

function options(values, chosen) {
  return values
    .map(([value, text]) => `<option value="${escapeHtml(value)}"${String(value) === String(chosen) ? ' selected' : ''}>${escapeHtml(text)}</option>`)
    .join('');
}

function sectionsMarkup(identityProblem) {
  const conflicts = appSettings.conflictRule === 'Skip identical files' ? 'Skip identical files' : 'Keep both files';
  const retention = String(appSettings.retentionDays);
  const sharing = page.networkStatus.enabled ? 'Network sharing on' : 'Network sharing off';
  const displayName = page.localDeviceInfo?.displayName ?? '';
  const identity = identityProblem
    ? `<div class="identity-notice" role="alert">
        <div>${icon('alert')}<strong>Device identity needs attention</strong><p>${escapeHtml(identityProblem)}</p></div>
        <button type="button" class="danger" id="reset-device-identity">Reset identity and pairing</button>
      </div>`
    : '';
  return `
  <section class="settings-section" data-settings-panel="transfers">
    <h3>Transfers</h3>
    <p class="settings-intro">Defaults that apply when you create a new transfer.</p>
    ${row('Keep this device awake while transferring', 'The screen may turn off. Protection stops while paused, waiting, or finished.',
      `<input type="checkbox" id="settings-keep-awake"${page.powerStatus.enabled ? ' checked' : ''}>`, 'settings-keep-awake')}
    ${row('If a file already exists', 'For local copies, Skip identical compares SHA-256. Network transfers ask the recipient to review same-name, same-size files at the end.',
      `<select id="settings-conflicts">${options([['Keep both files', 'Keep both files'], ['Skip identical files', 'Skip identical files']], conflicts)}</select>`, 'settings-conflicts')}
    <div class="power-note">
      <p id="settings-power-status"></p>
      <details><summary>Power and sleep limits</summary>
        <p>No permanent power or security settings are changed. Lid close, manual sleep, low battery, and system suspend limits can still interrupt a transfer. Checkpoints remain available.</p>
      </details>
    </div>
  </section>
  <section class="settings-section" data-settings-panel="connections">
    <h3>Network &amp; safety</h3>
    <p class="settings-intro">Control when Rorozavari is visible and accepts local-network connections.</p>
    ${row('Discoverable as', 'Shown to unfamiliar computers only while a temporary pairing code is open.',
      `<input type="text" id="settings-device-name" maxlength="${NAME_LIMIT}" autocomplete="off" value="${escapeHtml(displayName)}">`, 'settings-device-name')}
    ${row(sharing, 'Receiving, discovery, pairing, and scheduled network jobs require a time-limited trusted-network session.',
      '<button type="button" class="secondary" id="settings-network-safety">Network safety controls</button>')}
    <div class="settings-note"><strong>Names are not trusted identities.</strong><p>Rorozavari verifies the other computer cryptographically and asks both people to compare the same secure code before saving trust.</p></div>
    ${row('Device and folder permissions have moved.', 'Use Connections for device trust and direction. Use a folder’s … menu under Connected locations for sharing.',
      '<button type="button" class="secondary" id="open-connections-from-settings">Open Connections</button>')}
    ${identity}
  </section>
  <section class="settings-section" data-settings-panel="app">
    <h3>App &amp; history</h3>
    <p class="settings-intro">Appearance, notifications, and the local activity record.</p>
    ${row('Keep activity history', 'Completed, failed, and cancelled attempts remain available for this period.',
      `<select id="settings-retention">${options([['30', '30 days'], ['90', '90 days'], ['365', '1 year'], ['forever', 'Until I clear it']], retention)}</select>`, 'settings-retention')}
    ${row('Motion', 'Follow your operating system preference or reduce interface movement.',
      `<select id="settings-motion">${options([['system', 'Follow system setting'], ['reduce', 'Reduce motion']], appSettings.reducedMotion)}</select>`, 'settings-motion')}
    ${row('In-app notifications', 'Show completion, error, and selection messages.',
      `<input type="checkbox" id="settings-notifications"${appSettings.notifications ? ' checked' : ''}>`, 'settings-notifications')}
    <div class="settings-danger"><button type="button" class="ghost" id="clear-history">Clear transfer history</button></div>
  </section>
  <div class="settings-save-bar"><button type="button" class="primary" id="save-settings">Save settings</button></div>`;
}

async function loadSettingsFacts() {
  const [identity, approved] = await Promise.allSettled([
    invokeDesktop('get_identity_error'),
    invokeDesktop('get_approved_destinations'),
  ]);
  let problem = identity.status === 'fulfilled' ? identity.value : String(identity.reason);
  if (approved.status === 'fulfilled') page.localApprovedDestinations = approved.value || [];
  else problem = String(approved.reason);
  return problem || null;
}

export async function openSettings(section) {
  if (typeof section === 'string') activeSettingsSection = section;
  setView('settings');
  const content = $('#settings-content');
  content.textContent = 'Loading settings…';
  const problem = await loadSettingsFacts();
  content.innerHTML = sectionsMarkup(problem);
  showSettingsSection(activeSettingsSection);
  renderPowerStatus();
  $('#settings-network-safety').addEventListener('click', () => openNetworkSafety());
  $('#open-connections-from-settings').addEventListener('click', () => setView('connections'));
  $('#reset-device-identity')?.addEventListener('click', resetIdentity);
  $('#clear-history').addEventListener('click', clearHistoryFromSettings);
  $('#save-settings').addEventListener('click', saveSettings);
}

function recordFromControls() {
  const record = { ...appSettings };
  const conflicts = $('#settings-conflicts');
  const retention = $('#settings-retention');
  const motion = $('#settings-motion');
  const notifications = $('#settings-notifications');
  if (conflicts) record.conflictRule = conflicts.value;
  if (retention) record.retentionDays = retention.value;
  if (motion) record.reducedMotion = motion.value;
  if (notifications) record.notifications = notifications.checked;
  return record;
}

async function saveSettings() {
  const button = $('#save-settings');
  button.disabled = true;
  try {
    page.powerStatus = await invokeDesktop('set_keep_awake', { enabled: $('#settings-keep-awake').checked });
    const name = $('#settings-device-name');
    if (name && name.value.trim() !== (page.localDeviceInfo?.displayName ?? '')) {
      applyLocalDeviceInfo(await invokeDesktop('set_device_name', { name: name.value }));
    }
    replaceSettings(recordFromControls());
    persistSettings();
    applySettings();
    persistActivity();
    renderActivity();
    renderPowerStatus();
    toast('Settings saved');
  } catch (error) {
    toast('Could not save settings', String(error));
  } finally {
    button.disabled = false;
  }
}

async function resetIdentity() {
  const answer = window.prompt('This removes every paired device and pending schedule on this computer. Transferred files and Activity history remain. Type RESET to continue.');
  if (answer !== 'RESET') return;
  try {
    applyLocalDeviceInfo(await invokeDesktop('reset_device_identity', { confirmation: 'RESET' }));
    page.pairedDevices = [];
    page.discoveredDevices = [];
    page.desktopSchedules = [];
    page.selectedPeer = null;
    await refreshLocationBrowser();
    await openSettings('connections');
    toast('Device identity reset', 'Pair both computers again before transferring.');
  } catch (error) {
    toast('Could not reset device identity', String(error));
  }
}

function deviceNameMarkup() {
  return `
    <div class="modal-illustration">${icon('computer')}</div>
    <p class="modal-eyebrow">THIS COMPUTER</p>
    <h2>Name this device</h2>
    <p>Choose a familiar name so you can recognize this computer when connecting from another device.</p>
    <form id="device-name-form" novalidate>
      <label class="field" for="device-name-input"><span>Discoverable as</span></label>
      <input type="text" id="device-name-input" maxlength="${NAME_LIMIT}" autocomplete="off" placeholder="Alex’s desktop">
      <div class="modal-note">
        <strong>A name helps you find the right computer—it does not prove its identity.</strong>
        <p>Rorozavari will still ask both devices to compare the same secure verification code.</p>
      </div>
      <div class="modal-actions"><button type="submit" class="primary" id="save-device-name">Use this name</button></div>
    </form>`;
}

export function openDeviceNameSetup() {
  if (!page.localDeviceInfo) return;
  const content = openModal(deviceNameMarkup());
  const input = $('#device-name-input', content);
  input.value = page.localDeviceInfo.displayName;
  input.focus();
  input.select();
  $('#device-name-form', content).addEventListener('submit', async (event) => {
    event.preventDefault();
    const button = $('#save-device-name');
    button.disabled = true;
    try {
      const info = await invokeDesktop('set_device_name', { name: input.value });
      applyLocalDeviceInfo(info);
      closeModal();
      toast('Device name saved', `${info.displayName} will appear during secure pairing.`);
    } catch (error) {
      button.disabled = false;
      toast('Could not save device name', String(error));
    }
  });
}

export function wireSettingsNavigation() {
  for (const button of $$('[data-settings-section]')) {
    button.addEventListener('click', () => showSettingsSection(button.dataset.settingsSection));
  }
}
