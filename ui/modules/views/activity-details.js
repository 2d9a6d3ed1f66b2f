// What the user can do with a finished transfer: read its details and file-by-file log, open its
// folder, retry a failed send under its own job id, and clear the whole history from Settings.
// Every text from a record or a backend answer is escaped.
import { $, escapeHtml, formatBytes, icon } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import {
  activityLocation, persistActivity, renderActivity, retryableOutgoingSchedule, setActivityRowActions,
} from './activity.js';
import { loadTransferLedger } from './transfer-log.js';
import { refreshSchedules } from '../data/lists.js';
import { renderSchedules } from './schedule-lists.js';
import { closeModal, openModal, setView, toast, wireModalCloseButtons } from '../core/shell.js';
import { page } from '../core/state.js';

const RENAMES_SHOWN = 50;
const FINISHED = ['Completed', 'Failed', 'Cancelled', 'Declined'];

const count = (n) => Number(n || 0).toLocaleString();

function progressSummary(record) {
  if (record.outcome === 'Completed') return `${count(record.fileCount)} files · ${formatBytes(record.totalBytes)}`;
  const moved = { Local: 'copied', Sent: 'sent' }[record.nativeDirection] || 'received';
  return `${formatBytes(record.totalBytes)} of ${formatBytes(record.plannedBytes || record.totalBytes)} ${moved} · `
    + `${count(record.fileCount)} of ${count(record.plannedFiles || record.fileCount)} files verified`;
}

function renamesMarkup(record) {
  const renames = Array.isArray(record.renamedFiles) ? record.renamedFiles : [];
  if (renames.length === 0) return '';
  const heading = `${count(renames.length)} destination-safe ${renames.length === 1 ? 'name' : 'names'}`;
  const items = renames.slice(0, RENAMES_SHOWN)
    .map((rename) => `<li>${escapeHtml(`${rename.source} → ${rename.destination}`)}</li>`).join('');
  return `<div class="modal-note activity-renames"><strong>${escapeHtml(heading)}</strong>
    <p>The source was not changed.</p><ul>${items}</ul></div>`;
}

export function openActivityDetails(record) {
  const location = activityLocation(record);
  const retryable = retryableOutgoingSchedule(record) !== null;
  const open = location
    ? '<button type="button" class="secondary" id="open-activity-location">Open file location</button>'
    : '<button type="button" class="secondary" id="open-activity-location" disabled>Location unavailable</button>';
  const primary = retryable
    ? '<button type="button" class="primary" id="retry-activity-send">Retry send</button>'
    : '<button type="button" class="primary" data-close>Done</button>';
  const content = openModal(`
    <div class="modal-illustration${record.outcome === 'Completed' ? '' : ' amber'}">${icon(record.outcome === 'Completed' ? 'check' : 'alert')}</div>
    <h2>${escapeHtml(record.sourceName)}</h2>
    <p>${escapeHtml(record.detail || 'No additional details were recorded.')}</p>
    <div class="modal-note"><strong>${escapeHtml(record.outcome)}</strong>
      <p>${escapeHtml(`${progressSummary(record)} · ${record.nativeMode || 'Local'}`)}</p></div>
    ${renamesMarkup(record)}
    ${record.nativeDirection ? '<div class="transfer-log"></div>' : ''}
    <div class="modal-actions split">${open}${primary}</div>`);
  wireModalCloseButtons(content);
  $('#open-activity-location', content).addEventListener('click', () => openActivityLocation(record));
  $('#retry-activity-send', content)?.addEventListener('click', () => confirmRetrySend(record));
  if (record.nativeDirection) loadTransferLedger(record, $('.transfer-log', content));
}

export async function openActivityLocation(record) {
  const location = activityLocation(record);
  if (!location) {
    toast('Location unavailable', 'This older record did not retain a local path.');
    return;
  }
  try {
    await invokeDesktop('open_known_location', { kind: 'history', id: record.historyId || record.jobId });
    toast('Opened file location', location);
  } catch (error) {
    toast('Could not open file location', String(error));
  }
}

// ---- retrying a failed send -------------------------------------------------------------------

async function retrySend(record) {
  const button = $('#confirm-retry-send');
  button.disabled = true;
  button.textContent = 'Checking source…';
  try {
    await invokeDesktop('retry_failed_transfer', { id: record.jobId });
  } catch (error) {
    if (button.isConnected) {
      button.disabled = false;
      button.textContent = 'Retry send';
    }
    toast('Could not retry send', String(error));
    return;
  }
  closeModal();
  await refreshSchedules();
  setView('queue');
  toast('Send queued for retry', `Continuing ${record.sourceName} from the receiver's saved checkpoint.`);
}

export function confirmRetrySend(record) {
  if (!retryableOutgoingSchedule(record)) {
    toast('Retry unavailable', 'The original failed send is no longer retained on this device. Start a new transfer instead.');
    return;
  }
  const plannedFiles = Number(record.plannedFiles || record.fileCount || 0);
  const plannedBytes = Number(record.plannedBytes || record.totalBytes || 0);
  const verified = Math.min(Number(record.fileCount || 0), plannedFiles);
  const saved = Math.min(Number(record.totalBytes || 0), plannedBytes);
  const content = openModal(`
    <div class="modal-illustration">${icon('refresh')}</div>
    <h2>Retry this send?</h2>
    <p>${escapeHtml(`Rorozavari will reconnect using the same transfer ID, so ${record.destinationName} can continue from its saved checkpoint.`)}</p>
    <div class="modal-note"><strong>${escapeHtml(`${count(verified)} of ${count(plannedFiles)} files verified`)}</strong>
      <p>${escapeHtml(`${formatBytes(saved)} of ${formatBytes(plannedBytes)} was saved by the previous attempt.`)}</p></div>
    <p>Keep the original source files in place and unchanged. Rorozavari checks them before restarting.</p>
    <div class="modal-actions">
      <button type="button" class="secondary" data-close>Not now</button>
      <button type="button" class="primary" id="confirm-retry-send">Retry send</button>
    </div>`);
  wireModalCloseButtons(content);
  $('#confirm-retry-send', content).addEventListener('click', () => retrySend(record));
}

// ---- clearing the history ---------------------------------------------------------------------

export function clearHistoryPrompt() {
  return 'Clear Activity and Past schedules on this computer? This also deletes the file-by-file transfer logs, '
    + 'including filenames and checksums. Transferred files are not deleted.';
}

export async function clearStoredHistory() {
  let result;
  try {
    result = await invokeDesktop('clear_transfer_history');
  } catch (error) {
    toast('Could not clear transfer history', String(error));
    return null;
  }
  page.desktopSchedules = page.desktopSchedules.filter((row) => !FINISHED.includes(row.status));
  page.activityRecords = [];
  persistActivity();
  renderActivity();
  renderSchedules();
  return result ?? {};
}

export function reportHistoryClear(result) {
  const failed = Number(result?.failedLedgers || 0);
  if (failed > 0) {
    toast('History cleared with a cleanup warning', result.cleanupWarning
      || `${failed} private transfer log files could not be deleted. Close other Rorozavari windows and try again.`);
    return;
  }
  toast('Transfer history cleared', 'Activity, Past schedules, and their file-by-file logs were removed. Copied files were not changed.');
}

// The Settings view's "Clear transfer history" button.
export async function clearHistoryFromSettings() {
  if (!window.confirm(clearHistoryPrompt())) return;
  const result = await clearStoredHistory();
  if (result) reportHistoryClear(result);
}

export function wireActivityDetails() {
  setActivityRowActions({ details: openActivityDetails, location: openActivityLocation, retry: confirmRetrySend });
}
