// The receiving user's two decisions: whether an incoming transfer that asks for permission may
// come in, and what happens to a received file whose name and size match a file already in the
// destination. Every value from a request or a review is escaped: names come from paired devices.
import { $, $$, escapeHtml, formatBytes, icon } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { refreshDevices, refreshSchedules } from '../data/lists.js';
import { closeModal, isModalOpen, openModal, toast, wireModalCloseButtons } from '../core/shell.js';
import { notify, page, watch } from '../core/state.js';

// ---- incoming-transfer requests ----------------------------------------------------------------

const DECISION_NOTICES = {
  'accept-once': ['Transfer approved', () => 'The sender will reconnect and begin automatically.'],
  'always-allow': ['Transfer approved', (request) => `${request.peerName} can now send automatically while network sharing is on.`],
  decline: ['Transfer declined', () => 'No file payload was received.'],
};

export function incomingRequestForJob(jobId) {
  return page.pendingIncoming.find((request) => request.jobId === jobId) ?? null;
}

async function decideRequest(request, action) {
  const buttons = $$('#modal-content button');
  for (const button of buttons) button.disabled = true;
  try {
    await invokeDesktop('respond_to_incoming_transfer', { requestId: request.id, action });
    page.pendingIncoming = page.pendingIncoming.filter((item) => item.id !== request.id);
    closeModal();
    await Promise.all([refreshDevices(), refreshSchedules()]);
  } catch (error) {
    for (const button of buttons) button.disabled = false;
    toast('Could not update permission', String(error));
    return;
  }
  notify('pendingIncoming');
  const [title, detail] = DECISION_NOTICES[action];
  toast(title, detail(request));
}

export function reviewIncomingRequest(request) {
  if (!request) return;
  const files = Number(request.fileCount || 0);
  const content = openModal(`
    <div class="modal-illustration amber">${icon('shield')}</div>
    <h2>Allow this incoming transfer?</h2>
    <p><b>${escapeHtml(request.peerName)}</b> wants to send <b>${escapeHtml(request.sourceName)}</b> to this device. No file payload moves until you approve it.</p>
    <div class="incoming-request-summary">
      <div><small>From</small><strong>${escapeHtml(request.peerName)}</strong></div>
      <div><small>Transfer</small><strong>${escapeHtml(`${files.toLocaleString()} ${files === 1 ? 'file' : 'files'} · ${formatBytes(Number(request.totalBytes || 0))}`)}</strong></div>
      <div><small>Destination</small><strong>${escapeHtml(request.destinationName)}</strong></div>
    </div>
    <div class="settings-note"><strong>Recipient control</strong><p>Accept once approves only this transfer ID. Always allow changes the incoming policy for this paired device. Decline sends no files.</p></div>
    <div class="modal-actions modal-footer incoming-request-actions">
      <button type="button" class="ghost" id="decline-incoming">Decline</button>
      <button type="button" class="secondary" id="always-allow-incoming">Always allow this device</button>
      <button type="button" class="primary" id="accept-incoming-once">Accept once</button>
    </div>`);
  $('#decline-incoming', content).addEventListener('click', () => decideRequest(request, 'decline'));
  $('#always-allow-incoming', content).addEventListener('click', () => decideRequest(request, 'always-allow'));
  $('#accept-incoming-once', content).addEventListener('click', () => decideRequest(request, 'accept-once'));
}

// ---- same-name review --------------------------------------------------------------------------

let reviewingFileConflict = null;

export function updateFileConflictButton() {
  const button = $('#review-file-conflicts');
  const count = page.fileConflicts.length;
  button.hidden = count === 0;
  button.textContent = `Review files (${count})`;
}

// After a fresh list: a review that is no longer waiting closes, if its dialog is still shown.
export function dropAbandonedReview() {
  if (reviewingFileConflict === null) return;
  if (page.fileConflicts.some((item) => item.id === reviewingFileConflict)) return;
  if (isModalOpen() && $('#modal-content .file-conflict-review')) closeModal();
  reviewingFileConflict = null;
}

function comparisonMarkup(item, previews) {
  const [incoming, existing] = Array.isArray(previews) ? previews : [null, null];
  const preview = typeof incoming === 'string' && typeof existing === 'string'
    ? `<div class="conflict-preview-grid">
        <section><strong>Incoming copy</strong><pre>${escapeHtml(incoming)}</pre></section>
        <section><strong>Existing file</strong><pre>${escapeHtml(existing)}</pre></section>
      </div>`
    : '<p>Text preview is available for UTF-8 text files up to 64 KB. These checksums compare the full contents of both files.</p>';
  return `${preview}
    <details><summary>View full SHA-256 checksums</summary>
      <dl><dt>Incoming SHA-256</dt><dd>${escapeHtml(item.incomingHash)}</dd><dt>Existing SHA-256</dt><dd>${escapeHtml(item.existingHash)}</dd></dl>
    </details>`;
}

async function compareFiles(item, button) {
  button.disabled = true;
  try {
    const previews = await invokeDesktop('compare_conflict_files', { id: item.id });
    const area = $('#conflict-comparison');
    if (reviewingFileConflict !== item.id || !area) return;
    area.innerHTML = comparisonMarkup(item, previews);
    area.hidden = false;
  } catch (error) {
    toast('Could not compare files', String(error));
  } finally {
    const current = $('#compare-conflict');
    if (current) current.disabled = false;
  }
}

async function chooseFile(item, choice) {
  const buttons = $$('[data-file-choice]');
  for (const button of buttons) button.disabled = true;
  try {
    await invokeDesktop('resolve_file_conflict', { id: item.id, choice });
  } catch (error) {
    for (const button of buttons) button.disabled = false;
    toast('File decision was not applied', String(error));
    return;
  }
  page.fileConflicts = page.fileConflicts.filter((entry) => entry.id !== item.id);
  page.fileConflictsEdits += 1;
  reviewingFileConflict = null;
  closeModal();
  updateFileConflictButton();
  if (page.fileConflicts.length > 0) reviewFileConflict(page.fileConflicts[0]);
}

export function reviewFileConflict(item = page.fileConflicts[0]) {
  if (!item) return;
  reviewingFileConflict = item.id;
  const identical = item.incomingHash === item.existingHash;
  const content = openModal(`<div class="file-conflict-review">
    <div class="modal-illustration amber">${icon('copy')}</div>
    <h2>Review same-name files</h2>
    <p><b>${escapeHtml(item.name)}</b> already exists with the same size (${escapeHtml(formatBytes(Number(item.size || 0)))}). The incoming copy from ${escapeHtml(item.peerName)} is fully received and verified. Your existing file has not been changed.</p>
    <div class="settings-note">${identical
    ? 'Their SHA-256 checksums match: the file contents are identical.'
    : 'Their SHA-256 checksums differ: these files have different contents despite the same name and size.'}</div>
    <button type="button" class="secondary" id="compare-conflict">Compare files</button>
    <div id="conflict-comparison" hidden></div>
    <p>Keep both copies with a new name, replace the existing file with the verified incoming copy, or keep the existing file and discard the incoming copy.</p>
    <div class="modal-actions modal-footer conflict-actions">
      <button type="button" class="secondary" data-file-choice="keep-existing">Keep existing</button>
      <button type="button" class="secondary" data-file-choice="replace">Replace</button>
      <button type="button" class="primary" data-file-choice="keep-both">Copy — keep both</button>
    </div>
  </div>`);
  wireModalCloseButtons(content);
  const compare = $('#compare-conflict', content);
  compare.addEventListener('click', () => compareFiles(item, compare));
  for (const button of $$('[data-file-choice]', content)) {
    button.addEventListener('click', () => chooseFile(item, button.dataset.fileChoice));
  }
}

watch('fileConflicts', () => {
  updateFileConflictButton();
  dropAbandonedReview();
});

export function wireIncomingReview() {
  $('#review-file-conflicts').addEventListener('click', () => reviewFileConflict());
}
