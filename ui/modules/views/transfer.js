// The Transfer view's source block and its plan: picking files or a folder tree, the inspection of
// the picked paths, the sensitive-name and linked-item notices with their dialogs, the readiness
// that enables the start button, starting a local or NAS copy or a network send, the conflict
// rule and the pre-transfer check panel.
import { $, escapeHtml, formatBytes, icon } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { page, watch } from '../core/state.js';
import { closeModal, openModal, setView, toast, wireModalCloseButtons } from '../core/shell.js';
import { appSettings, applySettings, persistSettings } from '../core/settings-record.js';
import { refreshRemoteDestinations, remoteDestinationLabel, renderRemoteDestination } from './destination.js';
import { loadHistory } from '../data/lists.js';
import { refreshDesktopSchedules, setQueueActive } from './queue.js';
import { liveLabel } from './live-job.js';

const count = (n) => Number(n || 0).toLocaleString();
const plural = (n, one, many) => (Number(n) === 1 ? one : many);

const SENSITIVE_LISTED = 20;
const SKIPPED_LISTED = 50;
const RENAMES_LISTED = 20;

function setText(selector, text) {
  $(selector).textContent = text;
}

// ---- the conflict rule ----------------------------------------------------------------------------

export function nativeConflictPolicy() {
  return appSettings.conflictRule === 'Skip identical files' ? 'skip-identical' : 'keep-both';
}

export function nativeConflictLabel() {
  return nativeConflictPolicy() === 'skip-identical' ? 'Skip identical files' : 'Keep both files';
}

// ---- source ---------------------------------------------------------------------------------------

export function chooseSource() {
  const content = openModal(`
    <div class="modal-illustration">${icon('folder')}</div>
    <h2>Choose what to copy</h2>
    <p>Select individual files or an entire folder, including its subfolders.</p>
    <div class="option-list">
      <button type="button" class="option-row" id="choose-real-files">${icon('copy')}
        <span><strong>Choose one or more files</strong><small>Use Shift or Ctrl for multiple files.</small></span></button>
      <button type="button" class="option-row" id="choose-real-folder">${icon('folder')}
        <span><strong>Choose a folder tree</strong><small>Includes files in all nested subfolders.</small></span></button>
    </div>
    <div class="modal-actions"><button type="button" class="secondary" data-close>Cancel</button></div>`);
  wireModalCloseButtons(content);
  const pick = (command, failure) => async () => {
    closeModal();
    try {
      await applyNativeSelection(await invokeDesktop(command));
    } catch (error) {
      toast(failure, String(error));
    }
  };
  $('#choose-real-files', content).addEventListener('click', pick('pick_source_files', 'Could not choose files'));
  $('#choose-real-folder', content).addEventListener('click', pick('pick_source_folder', 'Could not choose folder'));
}

function lastComponent(path) {
  const text = String(path ?? '');
  return text.split(/[\\/]/).filter(Boolean).pop() || text;
}

function writeSourceTexts(selection) {
  const n = Number(selection.fileCount || 0);
  const linked = Number(selection.linkedFileCount || 0);
  const skipped = (selection.skippedLinks || []).length;
  const flagged = page.sensitiveFiles.length;
  let meta = `${count(n)} ${plural(n, 'file', 'files')} · ${formatBytes(selection.totalBytes)}`;
  if (linked > 0) meta += ` · ${count(linked)} ${plural(linked, 'linked file resolved', 'linked files resolved')}`;
  if (skipped > 0) meta += ` · ${count(skipped)} ${plural(skipped, 'link skipped', 'links skipped')}`;
  setText('#source-name', selection.sourceName);
  setText('#source-meta', meta);
  setText('#plan-size', formatBytes(selection.totalBytes));
  setText('#plan-items', `${count(n)} ${plural(n, 'item', 'items')}`);
  setText('#sensitive-title', flagged > 0
    ? `${count(flagged)} ${plural(flagged, 'sensitive file found', 'sensitive files found')}`
    : 'No sensitive filenames found');
  setText('#sensitive-detail', flagged > 0 ? 'Review before sending' : 'Filename scan complete');
  $('#exclusions-notice').disabled = flagged === 0;
  $('#link-notice').hidden = linked === 0 && skipped === 0;
  setText('#link-title', skipped > 0
    ? `${count(skipped)} ${plural(skipped, 'linked item needs attention', 'linked items need attention')}`
    : `${count(linked)} ${plural(linked, 'linked file resolved safely', 'linked files resolved safely')}`);
  setText('#link-detail', skipped > 0
    ? 'Linked folders, broken links, and links outside this selection are not copied'
    : 'The resolved file size and contents will be transferred together');
}

// Inspects and adopts picked paths. An empty list is a cancelled picker and changes nothing; a
// failed inspection rejects and leaves the previous selection in place.
export async function applyNativeSelection(paths) {
  if (!Array.isArray(paths) || paths.length === 0) return;
  const preview = await invokeDesktop('inspect_paths', { paths });
  page.nativeSelection = { ...preview, paths };
  page.sensitiveFiles = (preview.sensitiveFiles || []).map((path) => ({
    name: lastComponent(path), kestrelRelativePath: path, size: 0,
  }));
  writeSourceTexts(page.nativeSelection);
  if (page.selectedPeer) {
    await refreshRemoteDestinations();
    renderRemoteDestination();
  }
  updateReadiness();
  toast('Source selected', `${count(preview.fileCount)} files · ${formatBytes(preview.totalBytes)}`);
}

export function clearCompletedSource(selection) {
  if (!selection || selection !== page.nativeSelection) return;
  page.nativeSelection = null;
  page.sensitiveFiles = [];
  setText('#source-name', 'Nothing selected');
  setText('#source-meta', 'Choose one or more files, or a complete folder');
  setText('#plan-size', '—');
  setText('#plan-items', 'No items selected');
  setText('#sensitive-title', 'No source scanned');
  setText('#sensitive-detail', 'Sensitive filenames will be flagged after selection');
  $('#exclusions-notice').disabled = true;
  $('#link-notice').hidden = true;
  updateReadiness();
}

// ---- readiness ------------------------------------------------------------------------------------

function linkPlan(selection) {
  if (!selection) return '';
  const skipped = (selection.skippedLinks || []).length;
  const linked = Number(selection.linkedFileCount || 0);
  if (skipped > 0) {
    return `${count(skipped)} ${plural(skipped, 'linked item will be skipped', 'linked items will be skipped')}—review before starting`;
  }
  if (linked > 0) {
    return `${count(linked)} ${plural(linked, 'linked file will be copied', 'linked files will be copied')} from the resolved source`;
  }
  return '';
}

function setStat(index, figure, line) {
  const box = document.querySelectorAll('.plan-stats > *')[index];
  if (!box) return;
  $('strong', box).textContent = figure;
  $('em', box).textContent = line;
}

// The box as the user left it before a NAS folder became the destination; null while none is.
let verifyBeforeNas = null;

export function updateReadiness() {
  const selection = page.nativeSelection;
  const handle = page.destinationHandle;
  const remote = Boolean(page.selectedPeer);
  const nas = !remote && Boolean(handle?.nasId);
  const sourceReady = Boolean(selection?.paths?.length);
  const destinationReady = remote || (Boolean(handle) && handle.available !== false);
  const ready = sourceReady && destinationReady;

  const badge = $('#ready-badge');
  badge.classList.toggle('not-ready', !ready);
  let badgeText = 'Select files and destination';
  if (ready) badgeText = remote ? 'Ready to send securely' : nas ? 'Ready for verified NAS copy' : 'Ready for local copy';
  badge.innerHTML = `${icon(ready ? 'check' : 'alert')}${escapeHtml(badgeText)}`;

  const button = $('#transfer-button');
  button.disabled = !ready;
  button.firstChild.textContent = remote ? 'Send securely' : nas ? 'Copy to NAS' : 'Copy locally';
  $('#schedule-button').disabled = false;
  const newSchedule = $('#new-schedule');
  if (newSchedule) newSchedule.disabled = false;
  $('#open-source').disabled = !sourceReady;
  $('#open-destination').disabled = !handle && !remote;

  const verify = $('#verify-destination');
  $('#verify-copy-option').hidden = remote;
  if (remote) {
    verify.checked = false;
    verify.disabled = false;
  } else if (nas) {
    if (verifyBeforeNas === null) verifyBeforeNas = verify.checked;
    verify.checked = true;
    verify.disabled = true;
  } else {
    verify.disabled = false;
  }
  // A NAS folder ticks the box only while it is the destination; the user's own choice returns.
  if (!nas) {
    if (verifyBeforeNas !== null && !remote) verify.checked = verifyBeforeNas;
    verifyBeforeNas = null;
  }

  if (ready) {
    setText('#estimate-title', remote ? `Ready to send to ${page.selectedPeer.displayName}` : 'Ready for a real local copy');
    setText('#estimate-detail', linkPlan(selection) || (remote
      ? 'Files will be encrypted in transit and checksum verified'
      : 'Your selected data will be written to the chosen folder'));
  } else {
    setText('#estimate-title', 'Waiting for selection');
    setText('#estimate-detail', 'No data will move until you choose both locations');
  }
  if (remote) setStat(2, 'SHA-256', 'End-to-end verification');
  else if (verify.checked) setStat(2, 'Re-read SHA-256', 'For deleting originals');
  else setStat(2, 'Synced copy', 'Durable standard mode');
  if (remote) setStat(3, 'Encrypted LAN', 'Paired device only');
  else setStat(3, 'Local', 'Same-device test');
  $('#conflict-button strong').textContent = remote ? 'Review matches on receiver' : nativeConflictLabel();
}

// ---- notices --------------------------------------------------------------------------------------

function openSensitiveReview() {
  const flagged = page.sensitiveFiles;
  if (flagged.length === 0) return;
  const rows = flagged.slice(0, SENSITIVE_LISTED).map((file) => `<li class="review-row">
      <span><strong>${escapeHtml(file.name)}</strong><small>${escapeHtml(file.kestrelRelativePath)}</small></span>
      <em class="option-tag">INCLUDE</em></li>`).join('');
  const exclude = flagged.length === 1 ? 'Exclude file' : `Exclude all ${count(flagged.length)}`;
  const content = openModal(`
    <div class="modal-illustration amber">${icon('alert')}</div>
    <h2>Review sensitive files</h2>
    <p>These files may contain credentials. The warning checks filenames only. Files you include will be read and copied to your chosen destination. Native folder exclusions are not supported yet: remove sensitive files from the source selection, or select individual files instead.</p>
    <ul class="review-list">${rows}</ul>
    <div class="modal-actions">
      <button type="button" class="secondary" id="exclude-sensitive" disabled>${escapeHtml(exclude)}</button>
      <button type="button" class="primary" id="include-sensitive">Include once</button>
    </div>`);
  $('#include-sensitive', content).addEventListener('click', () => {
    closeModal();
    toast('Sensitive files included', 'This choice applies only to this transfer.');
  });
}

function splitSkipped(text) {
  const [title, ...rest] = String(text).split(' · ');
  return { title, detail: rest.join(' · ') };
}

function openLinkPlan() {
  const selection = page.nativeSelection;
  const linked = Number(selection?.linkedFileCount || 0);
  const skipped = selection?.skippedLinks || [];
  if (linked === 0 && skipped.length === 0) return;
  let first = 'No linked files will be copied.';
  if (linked === 1) {
    first = '1 linked file points to data inside this selection. Rorozavari will copy that resolved data as normal files, using the same target for size calculation and reading.';
  } else if (linked > 1) {
    first = `${count(linked)} linked files point to data inside this selection. Rorozavari will copy that resolved data as normal files, using the same target for size calculation and reading.`;
  }
  let skippedMarkup = '';
  if (skipped.length > 0) {
    const lead = skipped.length === 1 ? '1 link is excluded:' : `${count(skipped.length)} links are excluded:`;
    const rows = skipped.slice(0, SKIPPED_LISTED).map((text) => {
      const { title, detail } = splitSkipped(text);
      return `<li class="review-row"><span><strong>${escapeHtml(title)}</strong><small>${escapeHtml(detail)}</small></span><em class="option-tag">SKIP</em></li>`;
    }).join('');
    const more = skipped.length > SKIPPED_LISTED
      ? `<p class="review-more">Plus ${count(skipped.length - SKIPPED_LISTED)} more skipped links.</p>` : '';
    skippedMarkup = `<p><b>${escapeHtml(lead)}</b> linked folders are not expanded, broken links cannot be read, and links outside the selected folder are kept out of scope.</p>
      <ul class="review-list">${rows}</ul>${more}`;
  }
  const content = openModal(`
    <div class="modal-illustration amber">${icon('copy')}</div>
    <h2>Linked-item transfer plan</h2>
    <p>${escapeHtml(first)}</p>
    ${skippedMarkup}
    <div class="modal-actions"><button type="button" class="primary" data-close>Understood</button></div>`);
  wireModalCloseButtons(content);
}

async function openSource() {
  const selection = page.nativeSelection;
  if (!selection) return;
  try {
    await invokeDesktop('open_known_location', { kind: 'source-selection', id: null });
    toast('Opened source folder', selection.sourceName);
  } catch (error) {
    toast('Could not open source', String(error));
  }
}

// ---- starting -------------------------------------------------------------------------------------

function prepareCard(selection, label, currentFile) {
  setText('#job-title', selection.sourceName);
  liveLabel(label, true);
  setText('#progress-percent', '0%');
  $('#progress-bar').style.width = '0%';
  setText('#progress-bytes', `0 bytes of ${formatBytes(selection.totalBytes)}`);
  setText('#current-file', currentFile);
}

// The answer of a copy that the user cancelled from the card.
const TRANSFER_CANCELLED = 'Transfer cancelled';

// The card of a cancelled copy reads as a "Cancelled" progress event would have it.
function showLocalCopyCancelled() {
  liveLabel('CANCELLED SAFELY', false);
  setText('#progress-eta', 'Cancelled');
  setText('#current-speed', '—');
}

export async function runNativeLocalCopy() {
  const selection = page.nativeSelection;
  const handle = page.destinationHandle;
  if (!selection?.paths?.length || handle?.mode !== 'native') return;
  page.currentNativeDirection = 'Local';
  page.nativeTransferPaused = false;
  page.currentNativeQueued = false;
  setQueueActive(true);
  prepareCard(selection, 'PREPARING LOCAL COPY', 'Preparing safe temporary files…');
  setView('queue');
  const conflictPolicy = nativeConflictPolicy();
  try {
    const result = handle.nasId
      ? await invokeDesktop('copy_paths_to_mounted_nas', { paths: selection.paths, id: handle.nasId, conflictPolicy })
      : await invokeDesktop('copy_paths_locally', {
        paths: selection.paths, destination: handle.path, conflictPolicy,
        verifyDestination: $('#verify-destination').checked,
      });
    clearCompletedSource(selection);
    toast('Local copy completed', `${count(result?.filesTransferred)} files SHA-256 verified`);
  } catch (error) {
    if (String(error) === TRANSFER_CANCELLED) {
      showLocalCopyCancelled();
    } else {
      liveLabel('COPY FAILED', false);
      toast('Local copy failed', String(error));
    }
    setQueueActive(false);
    page.currentNativeJobId = null;
    page.currentNativeQueued = false;
  }
  await loadHistory();
}

export async function runRemoteTransfer() {
  const selection = page.nativeSelection;
  const peer = page.selectedPeer;
  if (!peer || !selection?.paths?.length) {
    toast('Choose native files and a paired device first');
    return;
  }
  page.currentNativeDirection = 'Sent';
  page.nativeTransferPaused = false;
  page.currentNativeQueued = false;
  page.confirmedNativeJobId = null;
  prepareCard(selection, 'CONNECTING SECURELY', 'Authenticating paired device…');
  setText('#verified-count', `0 of ${count(selection.fileCount)} files`);
  setView('queue');
  const destination = page.selectedRemoteDestination;
  try {
    const result = await invokeDesktop('send_paths', {
      peerId: peer.id,
      paths: selection.paths,
      conflictPolicy: nativeConflictPolicy(),
      destinationId: destination?.id || 'default',
      destinationName: remoteDestinationLabel(destination),
      destinationPath: destination?.relativePath ? destination.relativePath : null,
    });
    clearCompletedSource(selection);
    page.currentNativeJobId = null;
    page.currentNativeQueued = false;
    setQueueActive(false);
    await refreshDesktopSchedules();
    toast('Transfer queued', result?.message ?? '');
  } catch (error) {
    liveLabel('TRANSFER FAILED', false);
    setText('#progress-eta', String(error));
    setQueueActive(false);
    page.currentNativeJobId = null;
    page.currentNativeQueued = false;
    toast('Transfer failed', String(error));
    await loadHistory();
  }
}

function startTransfer() {
  if (page.selectedPeer) runRemoteTransfer();
  else runNativeLocalCopy();
}

// ---- the conflict rule dialog ---------------------------------------------------------------------

const CONFLICT_OPTIONS = [
  ['Keep both files', 'Add a safe suffix to the incoming copy.'],
  ['Skip identical files', 'SHA-256 comparison; requires 0.7.0 on both devices. Different contents keep both.'],
];

function openConflictRule() {
  if (page.selectedPeer) {
    const content = openModal(`
      <div class="modal-illustration">${icon('copy')}</div>
      <h2>Review matching files on the receiver</h2>
      <p>Files with the same name and size are received into a separate verified copy. At the end, the recipient can compare them and choose Copy — keep both, Replace, or Keep existing. Unchanged files from an interrupted job are confirmed by SHA-256 before reuse. Other name conflicts keep both copies.</p>
      <div class="modal-actions"><button type="button" class="primary" data-close>Got it</button></div>`);
    wireModalCloseButtons(content);
    return;
  }
  let marked = appSettings.conflictRule === 'Skip identical files' ? 'Skip identical files' : 'Keep both files';
  const options = CONFLICT_OPTIONS.map(([label, detail]) => `<button type="button" class="option-row${label === marked ? ' selected' : ''}" data-label="${escapeHtml(label)}">
      <span><strong>${escapeHtml(label)}</strong><small>${escapeHtml(detail)}</small></span></button>`).join('');
  const content = openModal(`
    <h2>If a file already exists</h2>
    <p>Keep both protects existing files. Skip identical compares contents; different files still keep both. The rule is saved with each new desktop job.</p>
    <div class="option-list">${options}</div>
    <div class="modal-actions">
      <button type="button" class="secondary" data-close>Cancel</button>
      <button type="button" class="primary" id="save-conflict">Use this rule</button>
    </div>`);
  wireModalCloseButtons(content);
  for (const option of content.querySelectorAll('[data-label]')) {
    option.addEventListener('click', () => {
      marked = option.dataset.label;
      for (const other of content.querySelectorAll('[data-label]')) other.classList.toggle('selected', other === option);
    });
  }
  $('#save-conflict', content).addEventListener('click', () => {
    appSettings.conflictRule = marked;
    persistSettings();
    applySettings();
    updateReadiness();
    closeModal();
    toast('Conflict rule updated', marked);
  });
}

// ---- the pre-transfer check panel -----------------------------------------------------------------

export function renderPreflightResult(report) {
  const panel = $('#preflight-result');
  const issues = Array.isArray(report?.issues) ? report.issues : [];
  const renames = Array.isArray(report?.renamedFiles) ? report.renamedFiles : [];
  const renamed = Number(report?.renamedFileCount) > 0 ? Number(report.renamedFileCount) : renames.length;
  panel.hidden = false;
  panel.classList.toggle('needs-attention', issues.length > 0);
  let renameMarkup = '';
  if (renamed > 0) {
    const rows = renames.slice(0, RENAMES_LISTED)
      .map((rename) => `<li>${escapeHtml(rename.source)} → ${escapeHtml(rename.destination)}</li>`).join('');
    const more = renamed > renames.length ? `<li>And ${count(renamed - renames.length)} more</li>` : '';
    const summary = `${count(renamed)} ${plural(renamed, 'destination-safe name will be used', 'destination-safe names will be used')}`;
    renameMarkup = `<details open><summary>${escapeHtml(summary)}</summary><ul>${rows}${more}</ul><p>Your source names are unchanged.</p></details>`;
  }
  const issueMarkup = issues.length > 0
    ? `<details open><summary>What to fix before retrying</summary><ul>${issues.map((issue) => `<li>${escapeHtml(issue)}</li>`).join('')}</ul></details>`
    : '';
  panel.innerHTML = `
    <strong>${issues.length > 0 ? 'Pre-transfer checks need attention' : 'Pre-transfer checks passed'}</strong>
    <p>${escapeHtml(`${count(report?.files)} files · ${formatBytes(report?.bytes)} · ${formatBytes(report?.availableBytes)} free · ${formatBytes(report?.requiredBytes)} required including headroom`)}</p>
    <p>${escapeHtml(`Destination: ${report?.destination ?? ''}`)}</p>
    <p>${escapeHtml(`${count(report?.existingFiles)} existing files detected. Existing contents will not be overwritten.`)}</p>
    ${renameMarkup}${issueMarkup}
    <button type="button" class="ghost compact" id="dismiss-preflight">Dismiss</button>`;
  $('#dismiss-preflight', panel).addEventListener('click', () => {
    panel.hidden = true;
  });
}

// ---- wiring ---------------------------------------------------------------------------------------

export function wireTransferView() {
  page.sensitiveFiles = [];
  watch('destination', updateReadiness);
  watch('sourcePicked', applyNativeSelection);
  $('#source-picker').addEventListener('click', chooseSource);
  $('#change-source').addEventListener('click', chooseSource);
  $('#verify-destination').addEventListener('change', updateReadiness);
  $('#open-source').addEventListener('click', openSource);
  $('#exclusions-notice').addEventListener('click', openSensitiveReview);
  $('#link-notice').addEventListener('click', openLinkPlan);
  $('#transfer-button').addEventListener('click', startTransfer);
  $('#conflict-button').addEventListener('click', openConflictRule);
  updateReadiness();
}
