/*
 * Pins the text for two errno values: the system's sentence, then the number.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/os_error.hpp"

TEST(OsError, MessageAndNumber) {
  EXPECT_EQ(roro::platform::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(roro::platform::os_error_text(EACCES), "Permission denied (os error 13)");
}
