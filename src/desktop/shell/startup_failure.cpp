/*
 * Reports a failed start on standard error and in an error dialog that blocks until closed. The
 * advice shown is chosen by searching the sentence for known words. With RORO_UI_PROBE set and not
 * empty, the dialog also prints its texts as one JSON line and closes itself once shown.
 */
#include "desktop/shell/startup_failure.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace roro::desktop {
namespace {

constexpr const char *kTitle = "Rorozavari could not start";

bool mentions(const std::string &sentence, const char *word) { return sentence.find(word) != std::string::npos; }

struct Probe {
  std::string sentence;
  std::string advice;
};

// Runs once from the loop inside gtk_dialog_run; the response it sends ends that call.
gboolean report_and_close(gpointer data) {
  auto *dialog = static_cast<GtkWidget *>(data);
  auto *probe = static_cast<Probe *>(g_object_get_data(G_OBJECT(dialog), "roro-probe"));
  nlohmann::json line{{"startupFailure", {{"sentence", probe->sentence}, {"advice", probe->advice}}}};
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  return G_SOURCE_REMOVE;
}

}  // namespace

// The first match wins, so the order matters: a sentence with both "keyring" and "state" gets the
// keyring advice. Matching is case-sensitive.
std::string startup_failure_advice(const std::string &sentence) {
  if (mentions(sentence, "already running for this profile")) {
    return "Only one Rorozavari can use a profile at a time, so that nothing it saves is lost.";
  }
  if (mentions(sentence, "keyring") || mentions(sentence, "Keychain")) {
    return "Rorozavari keeps this device's key in the desktop keyring. Make sure the keyring is running, unlock it "
           "or choose its password when it asks, then start Rorozavari again.";
  }
  if (mentions(sentence, "state")) {
    return "Rorozavari left its saved state as it was. Follow the advice above, then start Rorozavari again.";
  }
  return "Rorozavari changed nothing. Once the cause above is dealt with, start Rorozavari again.";
}

void show_startup_failure(const std::string &sentence) {
  std::fprintf(stderr, "Failed to setup app: %s\n", sentence.c_str());
  std::fflush(stderr);
  Probe probe{sentence, startup_failure_advice(sentence)};
  GtkWidget *dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             kTitle);
  gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s\n\n%s", probe.sentence.c_str(),
                                           probe.advice.c_str());
  const char *probing = std::getenv("RORO_UI_PROBE");
  if (probing != nullptr && *probing != '\0') {
    // The dialog holds a bare pointer to the local probe, which lives until after the dialog is
    // destroyed.
    g_object_set_data(G_OBJECT(dialog), "roro-probe", &probe);
    // Connected before gtk_dialog_run, which maps the dialog. The idle step holds the response
    // back until that call's loop runs; one sent during mapping would come too early to end it.
    g_signal_connect_swapped(dialog, "map", G_CALLBACK(+[](GtkWidget *shown) {
                               g_idle_add(report_and_close, shown);
                             }),
                             dialog);
  }
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace roro::desktop
