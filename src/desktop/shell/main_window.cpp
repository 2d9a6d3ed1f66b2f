/*
 * Hosts the page in a WebKit view inside a GTK window and connects it to the backend.
 * run_main_window builds everything, loads the page and stays in gtk_main until on_destroy ends
 * it. The page's files come through serve_asset; its calls go through on_command to the dispatcher
 * and are answered on the main thread; events reach the page through PageEvents::emit. GTK and
 * WebKit objects belong to the main thread, so other threads hand work over with on_main_thread.
 * Environment variables can add a probe, a snapshot and test events, and automation mode adds
 * hooks for a WebDriver session.
 */
#include "desktop/shell/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/folders.hpp"
#include "transfer/disk/numbered_copy_names.hpp"

namespace roro::desktop {

// Shared between PageEvents and the window, and kept alive by scripts still queued after the
// window has closed. open is atomic because emit reads it on the calling thread; view is touched
// on the main thread only.
struct PageEvents::Target {
  std::atomic<bool> open{false};
  WebKitWebView *view = nullptr;
};

namespace {

constexpr const char *kScheme = "rorozavari";
constexpr const char *kOrigin = "rorozavari://app/";
// The addresses of files the page builds itself (the Activity export).
constexpr const char *kPageBlobs = "blob:rorozavari://app/";
constexpr const char *kStartDocument = "rorozavari://app/index.html";
// Must match the handler name that the page API script looks up under
// window.webkit.messageHandlers.
constexpr const char *kCommandChannel = "rorozavari";

// What a WebDriver session may ask of the window beyond driving the page; empty unless the
// program runs in automation mode.
struct AutomationHooks {
  bool active = false;
  std::string command_log;   // RORO_AUTOMATION_COMMAND_LOG: each command name, one per line
  nlohmann::json refusals;   // RORO_AUTOMATION_REFUSE: {"command": "sentence"}
  double zoom = 1.0;         // RORO_AUTOMATION_ZOOM: the page's zoom level
};

// What the callbacks need, passed to them as a raw pointer. It lives on the stack of
// run_main_window and so stays valid while gtk_main runs there. context, dispatcher and events are
// borrowed from the caller; exit_code becomes the return value of run_main_window.
struct Window {
  const AppContext *context = nullptr;
  AutomationHooks automation;
  const Dispatcher *dispatcher = nullptr;
  std::shared_ptr<PageEvents::Target> target;
  GtkWidget *frame = nullptr;
  WebKitWebView *view = nullptr;
  std::string probe;          // RORO_UI_PROBE
  std::string snapshot_path;  // RORO_UI_SNAPSHOT
  std::string test_event;     // RORO_UI_TEST_EVENT
  PageEvents *events = nullptr;
  std::jthread event_source;
  bool probe_started = false;
  int exit_code = 0;
};

std::string environment(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Runs `work` on the GTK main thread: at once when called there, else from the main loop.
template <class Work>
void on_main_thread(Work work) {
  // GLib passes on a plain pointer, so the closure moves to the heap; the last argument frees it
  // after it has run.
  auto *heap = new Work(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work *>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<Work *>(data); });
}

// ---- assets -------------------------------------------------------------------------------

void finish_with_error(WebKitURISchemeRequest *request, const std::string &text) {
  GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest *request, gpointer data) {
  const auto *window = static_cast<const Window *>(data);
  auto served = resolve_asset(*window->context->assets, webkit_uri_scheme_request_get_path(request),
                              window->context->security_policy);
  if (!served) return finish_with_error(request, served.error());
  // g_bytes_new copies the body, because WebKit may read the stream after this function has
  // returned and served is gone.
  GBytes *bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse *response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->security_policy->c_str());
  }
  // The response takes over the headers, so they are not freed here; the local references to
  // response, stream and bytes are dropped below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- commands -----------------------------------------------------------------------------

std::string reply_text(const CommandAnswer &answer) {
  if (answer) return "{\"value\":" + *answer + "}";
  return "{\"error\":" + nlohmann::json(answer.error()).dump(-1, ' ', false,
                                                             nlohmann::json::error_handler_t::replace) +
         "}";
}

// Holds the page's reply slot until the command answers, possibly from a worker thread.
struct PendingReply {
  WebKitScriptMessageReply *reply;
  JSCContext *js;
  // Takes a reference of its own on both, because the answer may come long after the signal
  // handler has returned.
  PendingReply(WebKitScriptMessageReply *r, JSCContext *c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  void send(const std::string &text) {
    JSCValue *value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// Returns TRUE on each path, which tells WebKit that the reply is given here or will follow later.
// A malformed call, a refusal and a command's own result all go through reply_text, so the page
// meets one answer format.
gboolean on_command(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply,
                    gpointer data) {
  const auto *window = static_cast<const Window *>(data);
  // The page's reply slot and its script context belong to the main thread: whichever thread lets
  // go of the last reference, the slot is released there.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, jsc_value_get_context(message)),
                                        [](PendingReply *slot) {
                                          if (g_main_context_is_owner(g_main_context_default())) {
                                            delete slot;
                                          } else {
                                            on_main_thread([slot] { delete slot; });
                                          }
                                        });
  char *text = jsc_value_to_string(message);
  auto call = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
    pending->send(reply_text(fail("The page sent a malformed command call")));
    return TRUE;
  }
  nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();
  const std::string command = call["command"].get<std::string>();
  if (window->automation.active) {
    // Logged before the refusal check, so refused commands appear in the log too; malformed calls
    // do not.
    if (!window->automation.command_log.empty()) {
      std::ofstream(window->automation.command_log, std::ios::app) << command << '\n';
    }
    // A refused command does not reach the dispatcher, and the page gets the configured sentence
    // as the error. An entry whose value is not a string is ignored and the command runs.
    auto refusal = window->automation.refusals.find(command);
    if (refusal != window->automation.refusals.end() && refusal->is_string()) {
      pending->send(reply_text(fail(refusal->get<std::string>())));
      return TRUE;
    }
  }
  window->dispatcher->invoke(command, std::move(args),
                             [pending](CommandAnswer answer) mutable {
                               // Handed over whole, so the answering thread keeps no reference.
                               on_main_thread([pending = std::move(pending), text = reply_text(answer)] {
                                 pending->send(text);
                               });
                             });
  return TRUE;
}

// ---- navigation ---------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto *navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A file the page built is saved, never shown in place of the page.
  if (uri != nullptr && g_str_has_prefix(uri, kPageBlobs)) {
    // This case comes before the origin test, because an address that starts with "blob:" would
    // fail that test and be ignored.
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  // Links, dropped files and scripts must not take the window away from the page.
  if (uri == nullptr || !g_str_has_prefix(uri, kOrigin)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// ---- downloads ----------------------------------------------------------------------------

// A download goes to the Downloads folder (the home folder when the desktop names none) under the
// page's name, numbered when that name is taken, so nothing there is ever replaced.
gboolean on_decide_destination(WebKitDownload *download, gchar *suggested, gpointer) {
  std::filesystem::path folder = platform::downloads_folder().value_or(g_get_home_dir());
  g_mkdir_with_parents(folder.c_str(), 0700);
  // Only the last component of the suggestion counts: a name never leads out of the folder.
  std::string name = std::filesystem::path(suggested != nullptr ? suggested : "").filename().string();
  // A suggestion of "../../report.csv" is down to "report.csv" by now. An empty one, or one that
  // ends in a slash such as "a/", has no last component and becomes "download".
  if (name.empty() || name == "." || name == "..") name = "download";
  const auto target = transfer::next_free_copy_path(folder / name);
  gchar *target_uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  // The free name was found a moment ago; should another program create that file in the meantime,
  // the download fails instead of replacing it.
  webkit_download_set_allow_overwrite(download, FALSE);
  if (target_uri != nullptr) webkit_download_set_destination(download, target_uri);
  g_free(target_uri);
  return TRUE;
}

// Key of a mark set on the download object itself, so it disappears together with the download.
constexpr const char *kDownloadFailed = "rorozavari-download-failed";

// A failed download is also reported as finished afterwards; only the failure reaches the page.
void on_download_failed(WebKitDownload *download, GError *error, gpointer data) {
  g_object_set_data(G_OBJECT(download), kDownloadFailed, GINT_TO_POINTER(1));
  std::string sentence = error != nullptr && error->message != nullptr ? error->message : "The file could not be saved";
  (void)static_cast<PageEvents *>(data)->emit("download-failed", {{"error", sentence}});
}

// Tells the page the name the file was saved under, which may carry a number the page did not choose.
void on_download_finished(WebKitDownload *download, gpointer data) {
  if (g_object_get_data(G_OBJECT(download), kDownloadFailed) != nullptr) return;
  const char *uri = webkit_download_get_destination(download);
  // The destination is a URI with escapes: one that ends in "a%20b.csv" gives the name "a b.csv".
  // If there is none or the conversion fails, the page gets an empty name.
  gchar *path = uri != nullptr ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
  std::string name = path != nullptr ? std::filesystem::path(path).filename().string() : "";
  g_free(path);
  (void)static_cast<PageEvents *>(data)->emit("download-finished", {{"fileName", name}});
}

void on_download_started(WebKitWebContext *, WebKitDownload *download, gpointer data) {
  auto *events = static_cast<Window *>(data)->events;
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), events);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), events);
}

// ---- test hooks ---------------------------------------------------------------------------

void close_window(Window *window) { gtk_widget_destroy(window->frame); }

void on_snapshot(GObject *source, GAsyncResult *result, gpointer data) {
  auto *window = static_cast<Window *>(data);
  GError *error = nullptr;
  cairo_surface_t *surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // error is set only when taking the snapshot failed; when writing the PNG fails it is still
  // null, hence the fixed text.
  if (surface == nullptr || cairo_surface_write_to_png(surface, window->snapshot_path.c_str()) !=
                                CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "snapshot failed: %s\n", error != nullptr ? error->message : "cannot write");
    window->exit_code = 1;
  }
  if (surface != nullptr) cairo_surface_destroy(surface);
  g_clear_error(&error);
  close_window(window);
}

// Prints the probe's result as one line of JSON on standard output, then closes the window, or
// takes the snapshot first and leaves the closing to on_snapshot. A script that throws gives a
// null value, which ends the run with exit code 1.
void on_probe_done(GObject *source, GAsyncResult *result, gpointer data) {
  auto *window = static_cast<Window *>(data);
  GError *error = nullptr;
  JSCValue *value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::fprintf(stderr, "probe failed: %s\n", error->message);
    g_clear_error(&error);
    window->exit_code = 1;
    return close_window(window);
  }
  char *json = jsc_value_to_json(value, 0);
  std::printf("%s\n", json != nullptr ? json : "undefined");
  std::fflush(stdout);
  g_free(json);
  g_object_unref(value);
  if (window->snapshot_path.empty()) return close_window(window);
  webkit_web_view_get_snapshot(window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, window);
}

// Emits the test event from a worker thread every 100 ms until the window closes, so that a
// probe can watch the whole path from another thread into the page.
void start_test_events(Window *window) {
  if (window->test_event.empty()) return;
  // The closure copies the name and the events pointer and does not touch Window, which the main
  // thread uses meanwhile. A stop request is noticed after the current sleep, so joining can take
  // about 100 ms.
  window->event_source = std::jthread([events = window->events, name = window->test_event](
                                          std::stop_token stop) {
    for (int sequence = 1; !stop.stop_requested(); ++sequence) {
      (void)events->emit(name, {{"sequence", sequence}, {"from", "worker"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  auto *window = static_cast<Window *>(data);
  // A reload finishes loading again, so probe_started keeps the probe and its event thread to a
  // single run.
  if (event != WEBKIT_LOAD_FINISHED || window->probe.empty() || window->probe_started) return;
  window->probe_started = true;
  start_test_events(window);
  // WebKit runs the text as the body of an async function: the probe may use return and await, and
  // on_probe_done is called once its promise settles.
  webkit_web_view_call_async_javascript_function(view, window->probe.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_probe_done, window);
}

// ---- automation ---------------------------------------------------------------------------

AutomationHooks automation_hooks(bool active) {
  AutomationHooks hooks;
  // Without automation mode the variables are not even read: on_command skips the log and the
  // refusals, and the zoom stays at 1.0.
  if (!active) return hooks;
  hooks.active = true;
  hooks.command_log = environment("RORO_AUTOMATION_COMMAND_LOG");
  auto refusals = nlohmann::json::parse(environment("RORO_AUTOMATION_REFUSE"), nullptr, false);
  hooks.refusals = refusals.is_object() ? refusals : nlohmann::json::object();
  std::string zoom = environment("RORO_AUTOMATION_ZOOM");
  // g_ascii_strtod expects a decimal point whatever the locale: "1.5" gives 1.5. Text that is not
  // a number gives 0, which the next line turns back into 1.0, as it does negative values.
  if (!zoom.empty()) hooks.zoom = g_ascii_strtod(zoom.c_str(), nullptr);
  if (hooks.zoom <= 0) hooks.zoom = 1.0;
  return hooks;
}

// The driver's request for a browsing context: there is one, the main window's view.
WebKitWebView *on_create_web_view(WebKitAutomationSession *, gpointer data) {
  return static_cast<Window *>(data)->view;
}

void on_automation_started(WebKitWebContext *, WebKitAutomationSession *session, gpointer data) {
  auto *window = static_cast<Window *>(data);
  unsigned major = 0, minor = 0, micro = 0;
  // Parts missing from the version keep their 0: "2.1" gives 2, 1 and 0.
  std::sscanf(window->context->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  WebKitApplicationInfo *info = webkit_application_info_new();
  webkit_application_info_set_name(info, window->context->product_name.c_str());
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), window);
}

// ---- construction -------------------------------------------------------------------------

WebKitWebContext *make_web_context(const AppContext &context, const AppFolders &folders) {
  std::string data_dir = (folders.app_data / "webview").string();
  std::string cache_dir =
      (std::filesystem::path(g_get_user_cache_dir()) / context.identifier / "webview").string();
  WebKitWebsiteDataManager *data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext *web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return web;
}

WebKitUserContentManager *make_content_manager(Window &window) {
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  // Injected into the top frame only, so a frame inside the page would not get the API. The two
  // null lists leave the script unrestricted by address.
  WebKitUserScript *api = webkit_user_script_new(
      window.context->page_api_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, api);
  webkit_user_script_unref(api);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kCommandChannel,
                                                                          nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kCommandChannel;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_command), &window);
  return content;
}

WebKitWebView *make_view(Window &window, const AppFolders &folders) {
  WebKitWebContext *web = make_web_context(*window.context, folders);
  // The scheme has to be registered before run_main_window loads the start document, or WebKit
  // could not fetch it.
  webkit_web_context_register_uri_scheme(web, kScheme, serve_asset, &window, nullptr);
  g_signal_connect(web, "download-started", G_CALLBACK(on_download_started), &window);
  if (window.automation.active) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), &window);
  }
  WebKitUserContentManager *content = make_content_manager(window);
  // These properties can be set only at construction, hence g_object_new. The view keeps its own
  // references to the context and the content manager, so the local ones are dropped below; the
  // view's floating reference is taken over by the frame in run_main_window.
  auto *view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
      "is-controlled-by-automation", window.automation.active ? TRUE : FALSE, nullptr));
  if (window.automation.zoom != 1.0) webkit_web_view_set_zoom_level(view, window.automation.zoom);
  g_object_unref(content);
  g_object_unref(web);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &window);
  return view;
}

// The window icon, drawn at 32 x 32: the brand mark, two opposed arrows on the sidebar's colour.
GdkPixbuf *window_icon() {
  constexpr int kSize = 32;
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t *cr = cairo_create(surface);
  const double radius = 7;
  // Four quarter circles, which cairo_arc joins with straight edges, make a rounded square over
  // the full surface. Angles grow clockwise because y points down, so the first arc runs from the
  // top edge to the right one.
  cairo_new_sub_path(cr);
  cairo_arc(cr, kSize - radius, radius, radius, -G_PI / 2, 0);
  cairo_arc(cr, kSize - radius, kSize - radius, radius, 0, G_PI / 2);
  cairo_arc(cr, radius, kSize - radius, radius, G_PI / 2, G_PI);
  cairo_arc(cr, radius, radius, radius, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x25 / 255.0, 0x2d / 255.0, 0x2c / 255.0);
  cairo_fill(cr);
  // The arrows of the 24-unit brand drawing, scaled onto the middle of the square.
  cairo_translate(cr, 4, 4);
  cairo_set_line_width(cr, 2.2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_source_rgb(cr, 0xb2 / 255.0, 0xd1 / 255.0, 0xb8 / 255.0);
  // The shift of 4 is (32 - 24) / 2, so this point lands at (8, 13). Each arrow is a shaft and one
  // half of a head, drawn as one line.
  cairo_move_to(cr, 4, 9);
  cairo_line_to(cr, 18, 9);
  cairo_line_to(cr, 14.5, 5.5);
  // The second arrow is the first turned by 180 degrees about the centre (12, 12): (4, 9) becomes
  // (20, 15).
  cairo_move_to(cr, 20, 15);
  cairo_line_to(cr, 6, 15);
  cairo_line_to(cr, 9.5, 18.5);
  cairo_stroke(cr);
  cairo_destroy(cr);
  // Copies the pixels, so the surface can be destroyed. The result may be null; make_frame then
  // sets no icon.
  GdkPixbuf *icon = gdk_pixbuf_get_from_surface(surface, 0, 0, kSize, kSize);
  cairo_surface_destroy(surface);
  return icon;
}

GtkWidget *make_frame(const MainWindowSettings &settings) {
  GtkWidget *frame = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (GdkPixbuf *icon = window_icon()) {
    gtk_window_set_icon(GTK_WINDOW(frame), icon);
    g_object_unref(icon);
  }
  gtk_window_set_title(GTK_WINDOW(frame), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(frame), settings.width, settings.height);
  GdkGeometry limits{};
  limits.min_width = settings.min_width;
  limits.min_height = settings.min_height;
  // Only the minimum size is flagged as set, so the zeros in the other fields of limits are
  // ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(frame), nullptr, &limits, GDK_HINT_MIN_SIZE);
  return frame;
}

// The main window while it is open; main thread only.
GtkWindow *open_frame = nullptr;

// Closing by the user and close_window both end up here. open goes false so that later calls of
// emit fail, and view becomes null so that scripts already queued do nothing. Ending gtk_main lets
// run_main_window return.
void on_destroy(GtkWidget *, gpointer data) {
  auto *window = static_cast<Window *>(data);
  open_frame = nullptr;
  window->target->open = false;
  window->target->view = nullptr;
  gtk_main_quit();
}

}  // namespace

PageEvents::PageEvents() : target_(std::make_shared<Target>()) {}

// Callable from a worker thread. Success means only that the script has been handed over: the
// window may close before it runs, and errors inside the page are not reported back.
Status PageEvents::emit(std::string_view event, const nlohmann::json &payload) {
  if (!target_->open) return fail("The window is not open");
  std::string script;
  try {
    // Both parts are written as JSON, which JavaScript reads as literals, so quotes in the data do
    // not break the call: event "done" with {"n":1} gives window.__rorozavariDeliver("done",
    // {"n":1});. dump throws on invalid UTF-8, which becomes an error result.
    script = "window.__rorozavariDeliver(" + nlohmann::json(event).dump() + ", " + payload.dump() + ");";
  } catch (const std::exception &error) {
    return fail(error.what());
  }
  on_main_thread([target = target_, script = std::move(script)] {
    // Tested on the main thread, where on_destroy clears it, so the view cannot vanish between the
    // test and the call.
    if (target->view == nullptr) return;
    webkit_web_view_evaluate_javascript(target->view, script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
  return {};
}

int run_main_window(const AppContext &context, const Dispatcher &dispatcher,
                    const AppFolders &folders, PageEvents &events, const WindowOptions &options) {
  Window window;
  window.context = &context;
  // Set before make_view, which reads it to decide on automation and zoom.
  window.automation = automation_hooks(options.automation);
  window.dispatcher = &dispatcher;
  window.target = events.target_;
  window.probe = environment("RORO_UI_PROBE");
  window.snapshot_path = environment("RORO_UI_SNAPSHOT");
  window.test_event = environment("RORO_UI_TEST_EVENT");
  window.events = &events;
  window.frame = make_frame(context.window);
  window.view = make_view(window, folders);
  gtk_container_add(GTK_CONTAINER(window.frame), GTK_WIDGET(window.view));
  g_signal_connect(window.frame, "destroy", G_CALLBACK(on_destroy), &window);
  // The view is stored before open lets emit through, and loading starts last, once the handlers
  // are connected.
  window.target->view = window.view;
  window.target->open = true;
  gtk_widget_show_all(window.frame);
  open_frame = GTK_WINDOW(window.frame);
  gtk_window_present(GTK_WINDOW(window.frame));
  webkit_web_view_load_uri(window.view, kStartDocument);
  gtk_main();
  window.event_source = {};  // joins the test event thread before the window goes away
  return window.exit_code;
}

// To be called on the main thread, where open_frame belongs; once the window has closed it does
// nothing.
void present_main_window() {
  if (open_frame != nullptr) gtk_window_present_with_time(open_frame, GDK_CURRENT_TIME);
}

}  // namespace roro::desktop
