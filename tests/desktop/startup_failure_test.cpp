/*
 * Checks that startup_failure_advice chooses its advice from the wording of the failure sentence
 * alone, comparing only how each advice begins.
 */
#include "desktop/shell/startup_failure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace roro::desktop {
namespace {

TEST(StartupFailureAdvice, SaysWhatToDoForEachKindOfFailure) {
  struct Case {
    std::string sentence;
    std::string advice_begins;
  };
  // The first three sentences carry the varying parts, such as paths and causes, that real
  // failures have around their fixed wording. The last one matches none of those kinds and gets
  // the general advice, so a new kind of failure needs its own row here.
  const Case cases[] = {
      {"Could not initialize Rorozavari's Keychain credential: Access to the keyring was denied (Prompt dismissed)",
       "Rorozavari keeps this device's key in the desktop keyring."},
      {"Rorozavari is already running for this profile (/home/u/.local/share/app.rorozavari.desktop) but does not "
       "answer. Close the other Rorozavari window or end its process, then start Rorozavari again.",
       "Only one Rorozavari can use a profile at a time"},
      {"Rorozavari state is damaged and was not overwritten: /s/state.json (x). Restore /s/state.json.bak or move "
       "the damaged file aside before relaunching.",
       "Rorozavari left its saved state as it was."},
      {"Permission denied", "Rorozavari changed nothing."},
  };
  for (const Case &c : cases) {
    EXPECT_TRUE(startup_failure_advice(c.sentence).starts_with(c.advice_begins))
        << c.sentence << " -> " << startup_failure_advice(c.sentence);
  }
}

}  // namespace
}  // namespace roro::desktop
