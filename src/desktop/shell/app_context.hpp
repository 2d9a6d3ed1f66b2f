// The application's built-in configuration: identity, the main window, the content security
// policy, the embedded page and the script that gives the page its API. Built once at start-up,
// read-only afterwards, so any thread may read it.
#pragma once

#include <string>

#include "desktop/shell/asset_table.hpp"

namespace roro::desktop {

struct MainWindowSettings {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the application-data folder and the credential items
  MainWindowSettings window;
  // Nine directives; HTML documents get the table's script hashes added to "script-src".
  std::string security_policy;
  const AssetTable *assets = nullptr;
  // Defines window.rorozavari.invoke(command, args = {}) and window.rorozavari.listen(event,
  // handler) before any script of the page runs (see the comment in app_context.cpp).
  std::string page_api_script;
};

AppContext build_app_context();

}  // namespace roro::desktop
