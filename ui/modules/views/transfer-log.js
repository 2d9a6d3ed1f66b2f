// The file-by-file log of one transfer inside its details dialog: the first rows the backend keeps,
// notes on how far the log can be trusted, the attempts of a retried transfer, and the export of
// the whole log through the backend's save dialog. Every text from the log is escaped.
import { $, $$, escapeHtml, formatBytes } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { toast } from '../core/shell.js';

export const LEDGER_PREVIEW_ROWS = 200;

const LEDGER_OUTCOME_LABELS = {
  AlreadyIdentical: 'Already identical',
  Incomplete: 'Not committed',
  AcknowledgedByReceiver: 'Sent, acknowledged',
  KeptExistingByRecipient: 'Existing file kept by recipient',
};

export function ledgerOutcomeLabel(outcome) {
  return Object.prototype.hasOwnProperty.call(LEDGER_OUTCOME_LABELS, outcome) ? LEDGER_OUTCOME_LABELS[outcome] : String(outcome ?? '');
}

const count = (n) => Number(n || 0).toLocaleString();

function attemptStart(seconds) {
  return new Date(Number(seconds) * 1000).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

// A retry keeps its job id, so one log can hold several attempts; each says how it ended.
export function ledgerAttemptSummary(view) {
  const attempts = Array.isArray(view?.attempts) ? view.attempts : [];
  if (attempts.length <= 1) return '';
  const lines = attempts.map((attempt) => {
    const rows = Number(attempt.entries || 0);
    const outcome = attempt.trailer ? attempt.trailer.outcome : 'never closed';
    return `<li>${escapeHtml(`Attempt ${attempt.attempt} · ${attemptStart(attempt.startedAt)} · ${count(rows)} ${rows === 1 ? 'row' : 'rows'} · ${outcome}`)}</li>`;
  });
  return `<div class="transfer-log-attempts"><strong>${escapeHtml(`${attempts.length} attempts on this transfer`)}</strong><ul>${lines.join('')}</ul></div>`;
}

const head = (status) => `<div class="transfer-log-head"><strong>File-by-file record</strong><span>${escapeHtml(status)}</span></div>`;

function notesMarkup(record, view, several) {
  const notes = [];
  const trailer = view.trailer;
  if (trailer?.verified) {
    notes.push(several
      ? 'Every file re-read and checksum-verified on this device after it was committed on the most recent attempt.'
      : 'Every file re-read and checksum-verified on this device after it was committed.');
  } else if (record.nativeDirection === 'Sent') {
    notes.push('Hashes are what this device computed while sending. The receiving device keeps its own verified record.');
  }
  if (view.truncated) {
    notes.push('This log was never closed — the app stopped before the transfer finished. The rows below are still what this device observed.');
  }
  if (trailer?.logError) notes.push(`The log itself could not be fully written: ${trailer.logError}`);
  return notes.map((note) => `<small class="transfer-log-note">${escapeHtml(note)}</small>`).join('');
}

// The backend's entries carry no attempt number, but the view lists each attempt's row count in
// file order, and the page always starts at the first row: entries before the first header come
// first (attempt 0), then each attempt's rows in turn.
function attemptNumbers(view, entries) {
  const attempts = Array.isArray(view.attempts) ? view.attempts : [];
  const counted = attempts.reduce((sum, attempt) => sum + Number(attempt.entries || 0), 0);
  const numbers = new Array(Math.max(0, Number(view.totalEntries || 0) - counted)).fill(0);
  for (const attempt of attempts) {
    for (let row = 0; row < Number(attempt.entries || 0); row += 1) numbers.push(attempt.attempt);
  }
  return entries.map((entry, index) => entry.attempt ?? numbers[index] ?? '');
}

function entryMarkup(entry, several, attempt) {
  const sha = entry.sha256 ? String(entry.sha256) : '';
  const sentAs = entry.originalPath ? `<small>sent as ${escapeHtml(entry.originalPath)}</small>` : '';
  return `<tr>
    ${several ? `<td>${escapeHtml(attempt)}</td>` : ''}
    <td title="${escapeHtml(entry.localPath || entry.path)}">${escapeHtml(entry.path)}${sentAs}</td>
    <td>${escapeHtml(formatBytes(Number(entry.size || 0)))}</td>
    <td class="transfer-log-hash" title="${escapeHtml(sha)}">${escapeHtml(sha ? sha.slice(0, 12) : '—')}</td>
    <td>${escapeHtml(ledgerOutcomeLabel(entry.outcome))}</td>
  </tr>`;
}

function panelMarkup(record, view) {
  const entries = Array.isArray(view.entries) ? view.entries : [];
  const shown = entries.length;
  const total = Number(view.totalEntries || 0);
  const several = Array.isArray(view.attempts) && view.attempts.length > 1;
  const numbers = attemptNumbers(view, entries);
  let status = `${count(total)} ${total === 1 ? 'entry' : 'entries'}`;
  if (shown < total) status += ` · showing the first ${count(shown)}`;
  return `${head(status)}
    ${notesMarkup(record, view, several)}
    ${ledgerAttemptSummary(view)}
    <div class="transfer-log-rows"><table>
      <thead><tr>${several ? '<th>#</th>' : ''}<th>File</th><th>Size</th><th>SHA-256</th><th>Result</th></tr></thead>
      <tbody>${entries.map((entry, index) => entryMarkup(entry, several, numbers[index])).join('')}</tbody>
    </table></div>
    <div class="transfer-log-actions">
      <button type="button" class="ghost-button" data-export-ledger="csv">Export CSV</button>
      <button type="button" class="ghost-button" data-export-ledger="json">Export JSON</button>
    </div>`;
}

async function exportLedger(panel, record, format) {
  const buttons = $$('[data-export-ledger]', panel);
  for (const button of buttons) button.disabled = true;
  try {
    const saved = await invokeDesktop('export_transfer_ledger', { direction: record.nativeDirection, jobId: record.jobId, format });
    if (saved) toast('Transfer log exported', saved);
  } catch (error) {
    toast('Could not export the transfer log', String(error));
  } finally {
    for (const button of buttons) button.disabled = false;
  }
}

// Fills `panel`, which the details dialog put in place; an answer that arrives after the dialog
// was closed or replaced is dropped.
export async function loadTransferLedger(record, panel = $('#modal-content .transfer-log')) {
  if (!panel) return;
  panel.innerHTML = head('Loading…');
  let view;
  try {
    view = await invokeDesktop('get_transfer_ledger', {
      direction: record.nativeDirection, jobId: record.jobId, offset: 0, limit: LEDGER_PREVIEW_ROWS,
    });
  } catch (error) {
    if (!panel.isConnected) return;
    panel.innerHTML = `${head('')}<small class="transfer-log-empty">${escapeHtml(String(error))}</small>`;
    return;
  }
  if (!panel.isConnected) return;
  panel.innerHTML = panelMarkup(record, view ?? {});
  for (const button of $$('[data-export-ledger]', panel)) {
    button.addEventListener('click', () => exportLedger(panel, record, button.dataset.exportLedger));
  }
}
