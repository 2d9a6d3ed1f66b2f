// The page's entry: wires every view, shows the view the location names, then starts the
// backend wiring. The modules under modules/ hold the views and the shell they share.
import { applySettings } from './modules/settings-record.js';
import {
  initialViewFromHash, installHashNavigation, onViewShown, setSettingsOpener, setView,
  wireInputMode, wireModalHost, wireNavigation,
} from './modules/shell.js';
import { renderConnections, wireConnectionsView } from './modules/connections.js';
import { refreshNasConnections } from './modules/nas.js';
import { queueConnectionRequest } from './modules/pairing.js';
import { openDestinationRequest } from './modules/folders.js';
import { wireLocationBrowser } from './modules/locations.js';
import { wireDestinationBlock, wireSidebarDevices } from './modules/destination.js';
import { wireSharingPanel } from './modules/sharing.js';
import { openSettings, setSettingsHooks, wireSettingsNavigation } from './modules/settings-view.js';
import { renderSchedules, wireScheduleTabs } from './modules/schedule-lists.js';
import { refreshRetryCountdowns, renderDesktopQueue, wireQueueView } from './modules/queue.js';
import { applyNativeProgress, renderTransferRate, wireLiveJobCard } from './modules/live-job.js';
import { renderPreflightResult, wireTransferView } from './modules/transfer.js';
import { markActivitySeen, persistActivity, renderActivity, wireActivityView } from './modules/activity.js';
import { openActivityExportChooser } from './modules/activity-export.js';
import { clearHistoryFromSettings, wireActivityDetails } from './modules/activity-details.js';
import { wireScheduleView } from './modules/schedule-view.js';
import { wireIncomingReview } from './modules/incoming-review.js';
import { eventReactions, initializeDesktopCompanion } from './modules/startup.js';

wireModalHost();
wireInputMode();
wireNavigation();
wireSharingPanel();
wireSettingsNavigation();
wireScheduleTabs();
wireConnectionsView();
wireLocationBrowser();
wireSidebarDevices();
wireDestinationBlock();
wireTransferView();
wireQueueView();
wireLiveJobCard();
eventReactions.preflightResult = renderPreflightResult;
eventReactions.transferProgress = applyNativeProgress;
eventReactions.retryCountdowns = refreshRetryCountdowns;
eventReactions.liveSpeed = renderTransferRate;
eventReactions.pairingConfirmationRequired = queueConnectionRequest;
eventReactions.destinationApprovalRequested = openDestinationRequest;
setSettingsOpener(openSettings);
setSettingsHooks({
  applyRetention: () => {
    persistActivity();
    renderActivity();
  },
});

// Activity: list, export, details and clearing; the Schedule view's dialog and card buttons.
wireActivityView(openActivityExportChooser);
wireActivityDetails();
wireScheduleView();
setSettingsHooks({ clearHistory: clearHistoryFromSettings });
onViewShown('activity', markActivitySeen);
wireIncomingReview();
onViewShown('connections', () => {
  renderConnections();
  refreshNasConnections();
});

const initialView = initialViewFromHash();
setView(initialView);
installHashNavigation();

applySettings();
renderSchedules();
renderDesktopQueue();
persistActivity();
renderActivity();

initializeDesktopCompanion().finally(() => {
  if (initialView === 'settings') openSettings();
});
