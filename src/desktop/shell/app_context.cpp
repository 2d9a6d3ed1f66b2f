#include "desktop/shell/app_context.hpp"

namespace roro::desktop {
namespace {

// Commands travel through the script-message handler "rorozavari", not through a network
// origin, so the page may open no connection at all.
constexpr const char *kSecurityPolicy =
    "default-src 'self'; script-src 'self'; connect-src 'none'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data:; object-src 'none'; "
    "base-uri 'none'; frame-src 'none'; form-action 'none'";

// The page-facing API. invoke posts {command, args} as JSON text; the backend replies with
// {"value": result} or {"error": sentence}, and the promise rejects with the bare sentence.
// listen keeps handlers per event name; the shell delivers every event through the hidden
// __rorozavariDeliver, and a subscription ends when the function listen's promise gives is called.
constexpr const char *kPageApiScript = R"js((() => {
  const channel = window.webkit.messageHandlers.rorozavari;
  const handlers = new Map();
  const deliver = (event, payload) => {
    for (const handler of [...(handlers.get(event) || [])]) {
      try { handler({ event, payload }); } catch (error) { console.error(error); }
    }
  };
  const invoke = (command, args = {}) =>
    channel.postMessage(JSON.stringify({ command: String(command), args })).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.value;
    });
  const listen = (event, handler) => {
    const name = String(event);
    if (!handlers.has(name)) handlers.set(name, new Set());
    const entry = (message) => handler(message);
    handlers.get(name).add(entry);
    return Promise.resolve(() => { handlers.get(name).delete(entry); });
  };
  Object.defineProperty(window, '__rorozavariDeliver', { value: deliver });
  Object.defineProperty(window, 'rorozavari', { value: Object.freeze({ invoke, listen }) });
})();
)js";

}  // namespace

AppContext build_app_context() {
  AppContext context;
  context.product_name = "Rorozavari";
  context.version = RORO_APP_VERSION;
  context.identifier = "app.rorozavari.desktop";
  context.window = MainWindowSettings{"Rorozavari", 1320, 860, 980, 680};
  context.security_policy = kSecurityPolicy;
  context.assets = &embedded_assets();
  context.page_api_script = kPageApiScript;
  return context;
}

}  // namespace roro::desktop
