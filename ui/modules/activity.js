// The Activity view's list: the backend's finished transfers as the page's activity records, the
// copy kept in local storage and pruned by the retention setting, and the rows drawn from them.
// Every text of a record is escaped: names come from the user and from paired devices.
import { $, escapeHtml, formatBytes, icon, readStoredJson } from './dom.js';
import { appSettings } from './settings-record.js';
import { page } from './state.js';

export const ACTIVITY_KEY = 'dirirodEvuvoroActivity';
const DAY_MS = 86400000;

function revive(record) {
  return { ...record, finishedAt: new Date(record.finishedAt) };
}

function storedActivity() {
  const stored = readStoredJson(ACTIVITY_KEY, []);
  return Array.isArray(stored) ? stored.filter((item) => item && typeof item === 'object').map(revive) : [];
}

page.activityRecords = storedActivity();

export function activityDirection(record) {
  const word = String(record.nativeDirection || record.nativeMode || 'Local').toLowerCase();
  if (word.includes('received') || word.includes('incoming')) return 'incoming';
  if (word.includes('sent') || word.includes('outgoing')) return 'outgoing';
  return 'local';
}

export function activityRecordFrom(record) {
  const recordId = record.recordId || '';
  const planned = (value, fallback) => (Number(value) > 0 ? Number(value) : Number(fallback || 0));
  return {
    id: recordId ? `native-${recordId}` : `native-${record.jobId}-${record.direction}-${record.finishedAt}-${record.outcome}`,
    historyId: recordId || record.jobId,
    jobId: record.jobId,
    sourceName: record.sourceName,
    fileCount: Number(record.filesTransferred || 0),
    totalBytes: Number(record.bytesTransferred || 0),
    reused: { bytes: Number(record.reused?.bytes || 0), files: Number(record.reused?.files || 0) },
    plannedFiles: planned(record.plannedFiles, record.filesTransferred),
    plannedBytes: planned(record.plannedBytes, record.bytesTransferred),
    destinationName: record.direction === 'Received' ? 'This device' : record.peerName,
    scheduled: record.scheduled === true,
    outcome: record.outcome,
    detail: record.detail,
    localPath: record.localPath || (record.direction === 'Received' ? page.receiveFolder : ''),
    renamedFiles: Array.isArray(record.renamedFiles) ? record.renamedFiles : [],
    finishedAt: new Date(Number(record.finishedAt) * 1000),
    durationMs: 0,
    nativeMode: record.scheduled ? `Scheduled ${String(record.direction).toLowerCase()}` : record.direction,
    nativeDirection: record.direction,
  };
}

// Drops the records older than the retention period and stores what is left.
export function persistActivity() {
  const days = appSettings.retentionDays;
  if (days !== 'forever' && Number.isFinite(Number(days))) {
    const cutoff = Date.now() - Number(days) * DAY_MS;
    page.activityRecords = page.activityRecords.filter((record) => !(record.finishedAt.getTime() < cutoff));
  }
  localStorage.setItem(ACTIVITY_KEY, JSON.stringify(page.activityRecords));
}

function fileSummary(record) {
  const files = record.fileCount.toLocaleString();
  if (record.outcome === 'Completed') return `${files} ${record.fileCount === 1 ? 'file' : 'files'}`;
  return `${files} of ${(record.plannedFiles || record.fileCount).toLocaleString()} files`;
}

function sizeText(record) {
  if (record.reused.files) {
    return `${formatBytes(Math.max(0, record.totalBytes - record.reused.bytes))} copied · ${formatBytes(record.reused.bytes)} already identical`;
  }
  if (record.outcome === 'Completed') return formatBytes(record.totalBytes);
  return `${formatBytes(record.totalBytes)} of ${formatBytes(record.plannedBytes || record.totalBytes)}`;
}

function directionText(record) {
  const direction = activityDirection(record);
  const word = direction[0].toUpperCase() + direction.slice(1);
  return record.scheduled ? `Scheduled ${word}` : word;
}

function rowMarkup(record) {
  const outcome = String(record.outcome ?? '');
  const kind = escapeHtml(outcome.toLowerCase());
  const finished = record.finishedAt.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
  const attempt = record.jobId
    ? `<small class="transfer-attempt" title="${escapeHtml(record.jobId)}">Transfer ${escapeHtml(String(record.jobId).slice(0, 8))}</small>`
    : '';
  const reason = outcome === 'Completed'
    ? ''
    : `<small class="history-error-detail">Reason: ${escapeHtml(record.detail || 'Transfer did not complete')}</small>`;
  return `<div class="history-row ${activityDirection(record)}" data-activity-id="${escapeHtml(record.id)}">
    <div class="history-transfer">
      <i class="result-icon ${kind}">${icon(outcome === 'Completed' ? 'check' : 'alert')}</i>
      <div><strong class="history-name">${escapeHtml(record.sourceName)}</strong>${attempt}
        <small>${escapeHtml(fileSummary(record))} → ${escapeHtml(record.destinationName)}</small>${reason}</div>
    </div>
    <span class="history-finished">${escapeHtml(finished)}</span>
    <span class="history-size">${escapeHtml(sizeText(record))}</span>
    <span class="history-direction">${escapeHtml(directionText(record))}</span>
    <span><em class="activity-result ${kind}">${escapeHtml(outcome)}</em></span>
  </div>`;
}

export function renderActivity() {
  const records = page.activityRecords;
  $('#activity-empty').hidden = records.length > 0;
  $('#activity-history').hidden = records.length === 0;
  $('#activity-rows').innerHTML = records.map(rowMarkup).join('');
}

// Replaces the list whole with the backend's records, newest first.
export function showHistory(records) {
  page.activityRecords = records
    .map(activityRecordFrom)
    .sort((a, b) => b.finishedAt.getTime() - a.finishedAt.getTime());
  renderActivity();
}
