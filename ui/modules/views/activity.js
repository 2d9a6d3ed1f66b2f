// The Activity view's list: the backend's finished transfers as the page's activity records, the
// copy kept in local storage and pruned by the retention setting, the read marks behind the
// navigation badge, the statistics, the direction filter and the search, and the rows drawn from
// them. Every text of a record is escaped: names come from the user and from paired devices.
import { $, $$, escapeHtml, formatBytes, icon, readStoredJson } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { appSettings } from '../core/settings-record.js';
import { toast } from '../core/shell.js';
import { page, watch } from '../core/state.js';

export const ACTIVITY_KEY = 'dirirodEvuvoroActivity';
export const ACTIVITY_READ_KEY = 'dirirodEvuvoroActivityRead';
const DAY_MS = 86400000;
const READ_ID_LIMIT = 1000;
const MATCH_WINDOW_SECONDS = 300;

function revive(record) {
  return { ...record, finishedAt: new Date(record.finishedAt) };
}

function storedActivity() {
  const stored = readStoredJson(ACTIVITY_KEY, []);
  return Array.isArray(stored) ? stored.filter((item) => item && typeof item === 'object').map(revive) : [];
}

function storedReadState() {
  const stored = readStoredJson(ACTIVITY_READ_KEY, null);
  if (!stored || typeof stored !== 'object' || !Array.isArray(stored.ids)) return { initialized: false, ids: [] };
  return { initialized: stored.initialized === true, ids: stored.ids.map(String) };
}

page.activityRecords = storedActivity();
const readState = storedReadState();
// Filter and search live for the page's life only.
const view = { filter: 'all', search: '' };

// Row actions, supplied by the details module: ({ details, location, retry }) each take a record.
const rowActions = { details: () => {}, location: () => {}, retry: () => {} };

export function setActivityRowActions(actions) {
  Object.assign(rowActions, actions);
}

export function activityDirection(record) {
  const word = String(record.nativeDirection || record.nativeMode || 'Local').toLowerCase();
  if (word.includes('received') || word.includes('incoming')) return 'incoming';
  if (word.includes('sent') || word.includes('outgoing')) return 'outgoing';
  return 'local';
}

export function activityLocation(record) {
  if (record.localPath) return record.localPath;
  if (activityDirection(record) === 'incoming' && page.receiveFolder) return page.receiveFolder;
  return '';
}

// The schedule row that still holds this failed send, so it can run again under its own job id.
export function retryableOutgoingSchedule(record) {
  if (activityDirection(record) !== 'outgoing' || record.outcome !== 'Failed' || !record.jobId) return null;
  return page.desktopSchedules.find((row) => row.id === record.jobId && row.direction === 'Outgoing'
    && row.status === 'Failed' && row.peerId) ?? null;
}

// A send or copy without a path of its own takes it from the schedule row that ran it.
function scheduledPath(record) {
  const rows = page.desktopSchedules.filter((row) => row.direction !== 'Incoming');
  const matched = rows.find((row) => row.id === record.jobId)
    ?? rows.find((row) => row.sourceName === record.sourceName && row.destinationName === record.peerName
      && Math.abs((row.finishedAt ?? row.dueAt) - Number(record.finishedAt)) <= MATCH_WINDOW_SECONDS);
  if (!matched) return '';
  if (matched.peerId) return Array.isArray(matched.paths) && matched.paths.length > 0 ? matched.paths[0] : '';
  return matched.destination || '';
}

export function activityRecordFrom(record) {
  const recordId = record.recordId || '';
  const planned = (value, fallback) => (Number(value) > 0 ? Number(value) : Number(fallback || 0));
  const received = record.direction === 'Received';
  let localPath = record.localPath || '';
  if (!localPath) localPath = received ? page.receiveFolder : scheduledPath(record);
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
    destinationName: received ? 'This device' : record.peerName,
    scheduled: record.scheduled === true,
    outcome: record.outcome,
    detail: record.detail,
    localPath: localPath || '',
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

// ---- read marks -------------------------------------------------------------------------------

const isActivityShown = () => $('#activity-view')?.classList.contains('active') === true;

export function persistActivityReadState() {
  const present = new Set(page.activityRecords.map((record) => String(record.id)));
  const ids = [...new Set(readState.ids.map(String))].filter((id) => present.has(id)).slice(0, READ_ID_LIMIT);
  readState.ids = ids;
  localStorage.setItem(ACTIVITY_READ_KEY, JSON.stringify({ initialized: readState.initialized, ids }));
}

export function updateActivityBadge() {
  const read = new Set(readState.ids.map(String));
  const unread = readState.initialized ? page.activityRecords.filter((record) => !read.has(String(record.id))).length : 0;
  const badge = $('#activity-nav-count');
  badge.textContent = unread > 99 ? '99+' : String(unread);
  badge.classList.toggle('hidden', unread === 0);
  badge.setAttribute('aria-label', unread === 0
    ? 'No unread activity'
    : `${unread} unread ${unread === 1 ? 'transfer' : 'transfers'}`);
}

export function markActivitySeen() {
  if (!readState.initialized) return;
  readState.ids = page.activityRecords.map((record) => String(record.id));
  persistActivityReadState();
  updateActivityBadge();
}

export function initializeActivityReadState() {
  if (!readState.initialized) {
    readState.initialized = true;
    readState.ids = page.activityRecords.map((record) => String(record.id));
    persistActivityReadState();
  }
  if (isActivityShown()) markActivitySeen();
  else updateActivityBadge();
}

// ---- rows -------------------------------------------------------------------------------------

const count = (n) => Number(n || 0).toLocaleString();

function fileSummary(record) {
  const files = count(record.fileCount);
  if (record.outcome === 'Completed') return `${files} ${record.fileCount === 1 ? 'file' : 'files'}`;
  return `${files} of ${count(record.plannedFiles || record.fileCount)} files`;
}

const copiedBytes = (record) => Math.max(0, Number(record.totalBytes || 0) - Number(record.reused?.bytes || 0));

function sizeText(record) {
  if (Number(record.reused?.files || 0)) {
    return `${formatBytes(copiedBytes(record))} copied · ${formatBytes(Number(record.reused.bytes || 0))} already identical`;
  }
  if (record.outcome === 'Completed') return formatBytes(record.totalBytes);
  return `${formatBytes(record.totalBytes)} of ${formatBytes(record.plannedBytes || record.totalBytes)}`;
}

function directionText(record) {
  const direction = activityDirection(record);
  const word = direction[0].toUpperCase() + direction.slice(1);
  return record.scheduled ? `Scheduled ${word}` : word;
}

function actionsMarkup(record) {
  const retry = retryableOutgoingSchedule(record)
    ? `<button type="button" class="activity-retry-button compact" data-activity-retry="${escapeHtml(record.id)}">Retry send</button>`
    : '';
  const location = activityLocation(record);
  const open = location
    ? `<button type="button" class="secondary compact activity-location-button" data-activity-open="${escapeHtml(record.id)}" title="${escapeHtml(location)}">Open file location</button>`
    : `<button type="button" class="secondary compact activity-location-button" data-activity-open="${escapeHtml(record.id)}" title="Location was not recorded by this older transfer" disabled>Unavailable</button>`;
  return `<div class="activity-actions">${retry}${open}</div>`;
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
      <div><button type="button" class="history-name" title="View transfer details">${escapeHtml(record.sourceName)}</button>${attempt}
        <small>${escapeHtml(fileSummary(record))} → ${escapeHtml(record.destinationName)}</small>${reason}</div>
    </div>
    <span class="history-finished">${escapeHtml(finished)}</span>
    <span class="history-size">${escapeHtml(sizeText(record))}</span>
    <span class="history-direction">${escapeHtml(directionText(record))}</span>
    <span><em class="activity-result ${kind}">${escapeHtml(outcome)}</em></span>
    ${actionsMarkup(record)}
  </div>`;
}

function passes(record, search) {
  if (view.filter !== 'all' && view.filter !== activityDirection(record)) return false;
  if (!search) return true;
  const fields = [record.jobId, record.sourceName, record.destinationName, record.detail, record.outcome,
    record.nativeMode, activityDirection(record), record.localPath];
  return fields.some((field) => field && String(field).toLowerCase().includes(search));
}

function renderStatistics(records) {
  const completed = records.filter((record) => record.outcome === 'Completed');
  $('#activity-bytes').textContent = formatBytes(completed.reduce((sum, record) => sum + copiedBytes(record), 0));
  $('#activity-jobs').textContent = completed.length === 0
    ? 'No completed jobs'
    : `Across ${count(completed.length)} completed ${completed.length === 1 ? 'job' : 'jobs'}`;
  $('#activity-success').textContent = records.length === 0
    ? '—'
    : `${Math.round((100 * completed.length) / records.length)}%`;
  $('#activity-outcomes').textContent = records.length === 0
    ? 'No transfer data'
    : `${count(records.length)} total ${records.length === 1 ? 'attempt' : 'attempts'}`;
  $('#activity-scheduled').textContent = String(completed.filter((record) => record.scheduled === true).length);
}

function renderFilters(records) {
  $('#activity-filter-all').textContent = String(records.length);
  for (const direction of ['incoming', 'outgoing', 'local']) {
    $(`#activity-filter-${direction}`).textContent = String(records.filter((record) => activityDirection(record) === direction).length);
  }
  for (const button of $$('.activity-filter')) {
    const current = button.dataset.activityFilter === view.filter;
    button.classList.toggle('active', current);
    button.setAttribute('aria-pressed', String(current));
  }
}

export function renderActivity() {
  const records = page.activityRecords;
  renderStatistics(records);
  renderFilters(records);
  const search = view.search.trim().toLowerCase();
  const shown = records.filter((record) => passes(record, search));
  $('#activity-empty').hidden = records.length > 0;
  $('#activity-no-results').hidden = records.length === 0 || shown.length > 0;
  $('#activity-history').hidden = shown.length === 0;
  $('#export-history').disabled = records.length === 0;
  $('#activity-rows').innerHTML = shown.map(rowMarkup).join('');
  if (isActivityShown()) markActivitySeen();
  else updateActivityBadge();
}

// Replaces the list whole with the backend's records, newest first; equal times keep the
// backend's order.
export function showHistory(records) {
  page.activityRecords = records
    .map(activityRecordFrom)
    .sort((a, b) => b.finishedAt.getTime() - a.finishedAt.getTime());
  initializeActivityReadState();
  renderActivity();
}

watch('history', showHistory);

export async function openReceiveFolder() {
  if (!page.receiveFolder) return;
  try {
    await invokeDesktop('open_known_location', { kind: 'receive', id: null });
    toast('Opened receive folder', page.receiveFolder);
  } catch (error) {
    toast('Could not open receive folder', String(error));
  }
}

const recordById = (id) => page.activityRecords.find((record) => record.id === id);

export function wireActivityView(openExportChooser) {
  for (const button of $$('.activity-filter')) {
    button.addEventListener('click', () => {
      view.filter = button.dataset.activityFilter;
      renderActivity();
    });
  }
  $('#activity-search').addEventListener('input', (event) => {
    view.search = event.target.value;
    renderActivity();
  });
  $('#open-receive-folder').addEventListener('click', openReceiveFolder);
  $('#export-history').addEventListener('click', openExportChooser);
  $('#activity-rows').addEventListener('click', (event) => {
    const row = event.target.closest('.history-row');
    const record = row && recordById(row.dataset.activityId);
    if (!record) return;
    if (event.target.closest('[data-activity-open]')) {
      event.stopPropagation();
      rowActions.location(record);
    } else if (event.target.closest('[data-activity-retry]')) {
      event.stopPropagation();
      rowActions.retry(record);
    } else {
      rowActions.details(record);
    }
  });
}
