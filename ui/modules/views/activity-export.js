// The Activity list as a file: every record as CSV (for spreadsheets) or JSON (for scripts and
// backups), built in the page and handed to the webview as a download. CSV cells are always
// quoted, and a cell that a spreadsheet would read as a formula is kept as text.
import { $$, escapeHtml, icon } from '../core/dom.js';
import { activityDirection, activityLocation } from './activity.js';
import { closeModal, openModal, toast, wireModalCloseButtons } from '../core/shell.js';
import { page } from '../core/state.js';

export const ACTIVITY_CSV_COLUMNS = [
  'transferId', 'finishedAt', 'source', 'destination', 'direction', 'scheduled', 'result', 'filesTransferred',
  'filesPlanned', 'bytesTransferred', 'bytesPlanned', 'mode', 'detail', 'location', 'reusedFiles', 'reusedBytes',
];

// The order of an activity record's fields, which the JSON export keeps.
const RECORD_FIELDS = [
  'id', 'historyId', 'jobId', 'sourceName', 'fileCount', 'totalBytes', 'reused', 'plannedFiles', 'plannedBytes',
  'destinationName', 'scheduled', 'outcome', 'detail', 'localPath', 'renamedFiles', 'finishedAt', 'durationMs',
  'nativeMode', 'nativeDirection',
];

const EXPORT_FORMAT_ERROR = 'Choose either CSV or JSON';
const URL_RELEASE_MS = 1000;

const present = (value) => value !== undefined && value !== null;
const isoTime = (date) => new Date(date).toISOString();

export function activityExportRecord(record) {
  return {
    transferId: record.jobId || record.id || '',
    finishedAt: isoTime(record.finishedAt),
    source: record.sourceName || '',
    destination: record.destinationName || '',
    direction: activityDirection(record),
    scheduled: record.scheduled === true ? 'true' : 'false',
    result: record.outcome || '',
    filesTransferred: record.fileCount || 0,
    filesPlanned: present(record.plannedFiles) ? record.plannedFiles : (record.fileCount || 0),
    bytesTransferred: record.totalBytes || 0,
    bytesPlanned: present(record.plannedBytes) ? record.plannedBytes : (record.totalBytes || 0),
    mode: record.nativeMode || 'Local',
    detail: record.detail || '',
    location: activityLocation(record) || '',
    reusedFiles: record.reused?.files || 0,
    reusedBytes: record.reused?.bytes || 0,
  };
}

// Text that a spreadsheet would start as a formula, after any leading white space, gets an
// apostrophe in front; then the cell is quoted with its quotes doubled.
export function activityCsvCell(value) {
  let text = present(value) ? String(value) : '';
  if (/^[\t\r\n ]*[=+\-@]/.test(text)) text = `'${text}`;
  return `"${text.replace(/"/g, '""')}"`;
}

function jsonRecord(record) {
  const out = {};
  for (const field of RECORD_FIELDS) {
    const value = record[field];
    if (!present(value)) continue;
    out[field] = field === 'finishedAt' ? isoTime(value) : value;
  }
  return out;
}

export function buildActivityExport(format, records = page.activityRecords) {
  if (format === 'json') {
    const body = { exportedAt: new Date().toISOString(), activity: records.map(jsonRecord) };
    return { text: `${JSON.stringify(body, null, 2)}\n`, type: 'application/json', extension: 'json' };
  }
  if (format === 'csv') {
    const lines = [ACTIVITY_CSV_COLUMNS.map(activityCsvCell).join(',')];
    for (const record of records) {
      const row = activityExportRecord(record);
      lines.push(ACTIVITY_CSV_COLUMNS.map((column) => activityCsvCell(row[column])).join(','));
    }
    return { text: `\uFEFF${lines.join('\r\n')}\r\n`, type: 'text/csv;charset=utf-8', extension: 'csv' };
  }
  throw new Error(EXPORT_FORMAT_ERROR);
}

export function downloadActivityExport(format) {
  const file = buildActivityExport(format);
  const name = `Rorozavari-activity-${new Date().toISOString().slice(0, 10)}.${file.extension}`;
  const address = URL.createObjectURL(new Blob([file.text], { type: file.type }));
  const link = document.createElement('a');
  link.href = address;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(address), URL_RELEASE_MS);
  return name;
}

// Exports handed to the window whose saving has not ended yet.
let savingExports = 0;

function chooseExport(format) {
  try {
    downloadActivityExport(format);
  } catch (error) {
    toast('Could not export Activity', error instanceof Error ? error.message : String(error));
    return;
  }
  savingExports += 1;
}

// The window has saved a download under `fileName`, numbered when the page's name was taken.
export function onDownloadFinished(payload) {
  if (savingExports === 0) return;
  savingExports -= 1;
  closeModal();
  toast('Activity exported', `${payload?.fileName ?? ''} contains the complete Activity history.`);
}

export function onDownloadFailed(payload) {
  if (savingExports === 0) return;
  savingExports -= 1;
  toast('Could not export Activity', String(payload?.error ?? ''));
}

export function openActivityExportChooser() {
  const total = page.activityRecords.length;
  if (total === 0) return;
  const content = openModal(`
    <div class="modal-illustration">${icon('copy')}</div>
    <h2>Export Activity history</h2>
    <p>${escapeHtml(`Choose a format for all ${total.toLocaleString()} ${total === 1 ? 'transfer' : 'transfers'} stored in Activity.`)}</p>
    <div class="option-list">
      <button type="button" class="modal-option option-row" data-activity-export="csv">${icon('copy')}
        <span><strong>CSV spreadsheet</strong><small>Best for spreadsheets such as LibreOffice Calc, filtering, and analysis.</small></span></button>
      <button type="button" class="modal-option option-row" data-activity-export="json">${icon('copy')}
        <span><strong>JSON data</strong><small>Best for backups, scripts, and preserving structured fields.</small></span></button>
    </div>
    <div class="modal-actions"><button type="button" class="secondary" data-close>Cancel</button></div>`);
  wireModalCloseButtons(content);
  for (const option of $$('[data-activity-export]', content)) {
    option.addEventListener('click', () => chooseExport(option.dataset.activityExport));
  }
}
