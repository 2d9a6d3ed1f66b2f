// The page's entry: wires every view, shows the view the location names, then starts the
// backend wiring. Under modules/: core/ (the backend's API, the page's state and its change
// notices, DOM helpers, the shell), data/ (the backend's lists), views/ and startup.js; each
// group imports only the groups before it.
import { applySettings } from './modules/core/settings-record.js';
import {
  initialViewFromHash, installHashNavigation, onViewShown, setSettingsOpener, setView,
  wireInputMode, wireModalHost, wireNavigation,
} from './modules/core/shell.js';
import { renderConnections, wireConnectionsView } from './modules/views/connections.js';
import { refreshNasConnections } from './modules/views/nas.js';
import { wireLocationBrowser } from './modules/views/locations.js';
import { wireSidebarDevices } from './modules/views/destination.js';
import { wireDestinationBlock } from './modules/views/destination-dialogs.js';
import { wireSharingPanel } from './modules/views/sharing.js';
import { openSettings, wireSettingsNavigation } from './modules/views/settings-view.js';
import { renderSchedules, wireScheduleTabs } from './modules/views/schedule-lists.js';
import { renderDesktopQueue, wireQueueView } from './modules/views/queue.js';
import { wireLiveJobCard } from './modules/views/live-job.js';
import { wireTransferView } from './modules/views/transfer.js';
import { markActivitySeen, persistActivity, renderActivity, wireActivityView } from './modules/views/activity.js';
import { openActivityExportChooser } from './modules/views/activity-export.js';
import { wireActivityDetails } from './modules/views/activity-details.js';
import { wireScheduleView } from './modules/views/schedule-view.js';
import { wireIncomingReview } from './modules/views/incoming-review.js';
import { initializeDesktopCompanion } from './modules/startup.js';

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
setSettingsOpener(openSettings);

// Activity: list, export, details and clearing; the Schedule view's dialog and card buttons.
wireActivityView(openActivityExportChooser);
wireActivityDetails();
wireScheduleView();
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
