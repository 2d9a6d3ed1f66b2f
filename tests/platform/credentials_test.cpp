#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/credentials.hpp"

namespace {

using namespace std::chrono_literals;
using roro::platform::CredentialFault;
using roro::platform::CredentialStore;
using roro::platform::MemoryCredentialStore;
using roro::platform::SecretBytes;
using roro::platform::SecretServiceStore;

constexpr const char *kService = "app.rorozavari.desktop.test";

// A 32-byte secret that is not text: NUL bytes, high bytes, no terminator.
SecretBytes binary_secret(std::uint8_t seed) {
  SecretBytes bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 37);
  bytes[0] = 0x00;
  bytes[31] = 0xff;
  return bytes;
}

// Accounts unique to this process, so parallel test runs on one keyring never meet.
std::string unique_account(const std::string &name) {
  static int counter = 0;
  return "test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + name;
}

// ---- MemoryCredentialStore ----

TEST(MemoryCredentials, KeepsEntriesApartAndReportsMissingOnes) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.write(kService, "a", binary_secret(1)));
  ASSERT_TRUE(store.write(kService, "b", binary_secret(2)));
  ASSERT_TRUE(store.write(kService, "a", binary_secret(3)));
  EXPECT_EQ(store.read(kService, "a").value(), binary_secret(3));
  EXPECT_EQ(store.read(kService, "b").value(), binary_secret(2));
  EXPECT_EQ(store.read("other.service", "a").fault(), CredentialFault::no_entry);

  ASSERT_TRUE(store.remove(kService, "a"));
  EXPECT_EQ(store.read(kService, "a").fault(), CredentialFault::no_entry);
  EXPECT_EQ(store.remove(kService, "a").fault(), CredentialFault::no_entry);
  EXPECT_TRUE(store.read(kService, "b"));
}

TEST(MemoryCredentials, SimulatedFaultsHitEveryOperationUntilCleared) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.write(kService, "a", binary_secret(1)));
  for (auto fault : {CredentialFault::unavailable, CredentialFault::denied, CredentialFault::failed}) {
    store.fail_with(fault);
    auto read = store.read(kService, "a");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.fault(), fault);
    EXPECT_FALSE(read.error().empty());
    EXPECT_EQ(store.write(kService, "a", binary_secret(2)).fault(), fault);
    EXPECT_EQ(store.remove(kService, "a").fault(), fault);
  }
  store.fail_with(std::nullopt);
  EXPECT_EQ(store.read(kService, "a").value(), binary_secret(1));
}

// ---- the real keyring of the test environment ----

// The number of keyring items that carry this application and account, asked of the Secret
// Service directly rather than through the store under test.
int keyring_item_count(const std::string &account) {
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "application", kService);
  g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
      g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  GVariant *unlocked = g_variant_get_child_value(reply, 0);
  GVariant *locked = g_variant_get_child_value(reply, 1);
  int count = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return count;
}

class IntegrationCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails loudly rather than skipping: these tests are what proves the keyring works.
    auto probe = store_.read(kService, unique_account("probe"));
    ASSERT_TRUE(probe.ok() || probe.fault() == CredentialFault::no_entry)
        << "The test keyring is not usable (run the tests through scripts/test-env.sh): " << probe.error();
  }

  SecretServiceStore store_;
};

TEST_F(IntegrationCredentials, WriteReadOverwriteDelete) {
  const std::string account = unique_account("cycle");
  ASSERT_TRUE(store_.write(kService, account, binary_secret(1)));
  auto first = store_.read(kService, account);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first.value(), binary_secret(1));

  SecretBytes shorter(31, 0x5a);
  ASSERT_TRUE(store_.write(kService, account, shorter));
  EXPECT_EQ(store_.read(kService, account).value(), shorter);
  EXPECT_EQ(keyring_item_count(account), 1) << "an overwrite must replace the item, not add one";

  auto removed = store_.remove(kService, account);
  ASSERT_TRUE(removed) << removed.error();
  auto gone = store_.read(kService, account);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.fault(), CredentialFault::no_entry) << gone.error();
  EXPECT_EQ(keyring_item_count(account), 0);
}

TEST_F(IntegrationCredentials, DeleteOfMissingEntryIsNoEntry) {
  auto removed = store_.remove(kService, unique_account("never-written"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.fault(), CredentialFault::no_entry) << removed.error();
}

TEST_F(IntegrationCredentials, AccountsAndServicesKeptApart) {
  const std::string first = unique_account("first");
  const std::string second = unique_account("second");
  ASSERT_TRUE(store_.write(kService, first, binary_secret(1)));
  ASSERT_TRUE(store_.write(kService, second, binary_secret(2)));
  EXPECT_EQ(store_.read(kService, first).value(), binary_secret(1));
  EXPECT_EQ(store_.read(kService, second).value(), binary_secret(2));
  EXPECT_EQ(store_.read("app.rorozavari.desktop.other", first).fault(), CredentialFault::no_entry);

  ASSERT_TRUE(store_.remove(kService, first));
  EXPECT_EQ(store_.read(kService, first).fault(), CredentialFault::no_entry);
  EXPECT_EQ(store_.read(kService, second).value(), binary_secret(2));
  ASSERT_TRUE(store_.remove(kService, second));
}

TEST_F(IntegrationCredentials, EmptySecretRoundTrips) {
  const std::string account = unique_account("empty");
  ASSERT_TRUE(store_.write(kService, account, SecretBytes{}));
  auto read = store_.read(kService, account);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read.value().empty());
  ASSERT_TRUE(store_.remove(kService, account));
}

}  // namespace
