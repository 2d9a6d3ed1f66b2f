// The page's entry: wires every view, shows the view the location names, then starts the
// backend wiring. The modules under modules/ hold the views and the shell they share.
import { applySettings } from './modules/settings-record.js';
import {
  initialViewFromHash, installHashNavigation, onViewShown, setSettingsOpener, setView,
  wireInputMode, wireModalHost, wireNavigation,
} from './modules/shell.js';
import { refreshNas, renderPairedDevices } from './modules/lists.js';
import { wireSharingPanel } from './modules/sharing.js';
import { openSettings, setSettingsHooks, wireSettingsNavigation } from './modules/settings-view.js';
import { renderQueue, renderSchedules, wireScheduleTabs } from './modules/schedule-lists.js';
import { persistActivity, renderActivity } from './modules/activity.js';
import { initializeDesktopCompanion } from './modules/startup.js';

wireModalHost();
wireInputMode();
wireNavigation();
wireSharingPanel();
wireSettingsNavigation();
wireScheduleTabs();
setSettingsOpener(openSettings);
setSettingsHooks({
  applyRetention: () => {
    persistActivity();
    renderActivity();
  },
});
onViewShown('connections', () => {
  renderPairedDevices();
  refreshNas();
});

const initialView = initialViewFromHash();
setView(initialView);
installHashNavigation();

applySettings();
renderSchedules();
renderQueue();
persistActivity();
renderActivity();

initializeDesktopCompanion().finally(() => {
  if (initialView === 'settings') openSettings();
});
