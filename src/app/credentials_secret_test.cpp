// The Secret Service store against a real gnome-keyring. Run through with_keyring.sh, which
// gives the process a private session bus and an unlocked keyring; the "Absent" cases run with
// no reachable bus at all, the "Stalled" ones on a private bus whose Secret Service never answers.
#include <libsecret/secret.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "app/credentials.h"
#include "app/state.h"
#include "kit/testing/testing.h"

namespace app {
namespace {

constexpr const char* kService = "com.virelo.desktop.test";

TEST(SecretServiceStore, WriteReadReplaceRemove) {
  auto store = make_secret_service_store();
  auto none = store->read(kService, "k1");
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store->write(kService, "k1", "sk-一"));
  auto got = store->read(kService, "k1");
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(*got, "sk-一");

  ASSERT_TRUE(store->write(kService, "k1", "sk-two"));
  EXPECT_EQ(*store->read(kService, "k1"), "sk-two") << "one item per service and account";
  EXPECT_FALSE(*store->read(kService, "k2")) << "the account tells items apart";

  ASSERT_TRUE(store->remove(kService, "k1"));
  EXPECT_FALSE(*store->read(kService, "k1"));
  EXPECT_TRUE(store->remove(kService, "k1")) << "removing nothing succeeds";
}

TEST(SecretServiceStore, SettingsKeyRoundTripThroughTheKeyring) {
  kit::testing::TempDir dir;
  std::shared_ptr<CredentialStore> store = make_secret_service_store();
  auto st = load_app_state(dir.path(), std::make_shared<LogRing>(), store, {});
  auto s = settings_snapshot(*st);
  s.assistant.api_key = "sk-real";
  ASSERT_TRUE(save_settings(*st, s));
  EXPECT_EQ(*store->read(kKeyService, kKeyAccount), "sk-real");

  auto again = load_app_state(dir.path(), std::make_shared<LogRing>(), store, {});
  EXPECT_EQ(settings_snapshot(*again).assistant.api_key, "sk-real");
  s.assistant.api_key = "";
  ASSERT_TRUE(save_settings(*again, s));
  EXPECT_FALSE(*store->read(kKeyService, kKeyAccount));
}

// Locks every collection of the keyring, as a keyring locked after login would be.
void lock_keyring() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_TRUE(svc) << (err ? err->message : "");
  GList* collections = secret_service_get_collections(svc);
  GList* locked = nullptr;
  gint n = secret_service_lock_sync(svc, collections, nullptr, &locked, &err);
  ASSERT_GT(n, 0) << (err ? err->message : "nothing locked");
  g_list_free_full(locked, g_object_unref);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(svc);
}

// How many items for the key exist, locked ones included.
int items_for_key() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!svc) return -1;
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, (gpointer) "service", (gpointer)kKeyService);
  g_hash_table_insert(attrs, (gpointer) "account", (gpointer)kKeyAccount);
  GList* items = secret_service_search_sync(svc, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err);
  int n = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(svc);
  return err ? -1 : n;
}

// Last in this binary's run order: it leaves the keyring locked.
TEST(SecretServiceStore, ZLockedKeyringKeyMustSurvive) {
  kit::testing::TempDir dir;
  std::shared_ptr<CredentialStore> store = make_secret_service_store();
  ASSERT_TRUE(store->write(kKeyService, kKeyAccount, "sk-keep"));
  lock_keyring();

  auto read = store->read(kKeyService, kKeyAccount);
  EXPECT_FALSE(read) << "a locked key is a read error, not 'no key'";

  auto st = load_app_state(dir.path(), std::make_shared<LogRing>(), store, {});
  auto s = settings_snapshot(*st);
  EXPECT_EQ(s.assistant.api_key, "");
  // The settings screen saves with the key it was shown: "".
  s.mixed_port = 18001;
  ASSERT_TRUE(save_settings(*st, s));
  EXPECT_EQ(items_for_key(), 1) << "the unread key was not deleted";
  EXPECT_EQ(settings_snapshot(*st).mixed_port, 18001);

  // A new key cannot be stored while locked: the save fails as a whole.
  s.assistant.api_key = "sk-other";
  s.tun = true;
  EXPECT_FALSE(save_settings(*st, s));
  EXPECT_FALSE(settings_snapshot(*st).tun);
  EXPECT_EQ(items_for_key(), 1);
}

TEST(SecretServiceAbsent, ReadIsAnErrorAndTheLoaderKeepsTheFileKey) {
  kit::testing::TempDir dir;
  std::shared_ptr<CredentialStore> store = make_secret_service_store();
  EXPECT_FALSE(store->read(kKeyService, kKeyAccount));
  EXPECT_FALSE(store->write(kKeyService, kKeyAccount, "x"));
  {
    std::ofstream(dir.path() / "settings.json") << R"({"assistant": {"api_key": "sk-file"}})";
  }
  auto st = load_app_state(dir.path(), std::make_shared<LogRing>(), store, {});
  auto s = settings_snapshot(*st);
  EXPECT_EQ(s.assistant.api_key, "sk-file");
  s.tun = true;
  // The key is unchanged, so the save leaves the unreachable store alone and succeeds.
  ASSERT_TRUE(save_settings(*st, s));
}

// Owns the Secret Service's name on the session bus and drops every call made to it, as a
// service that hangs (or waits on a prompt) would: callers hear nothing back.
class StalledSecretService {
 public:
  StalledSecretService() {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (address) {
      conn_ = g_dbus_connection_new_for_address_sync(
          address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      g_free(address);
    }
    if (!conn_) {
      error_ = err ? err->message : "no session bus";
      if (err) g_error_free(err);
      return;
    }
    // Filters run on GDBus's own worker thread, so nothing here has to iterate a main context.
    g_dbus_connection_add_filter(
        conn_,
        +[](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!reply) {
      error_ = err ? err->message : "RequestName failed";
      if (err) g_error_free(err);
      return;
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    if (code != 1 /* PRIMARY_OWNER */) error_ = fmt::format("RequestName answered {}", code);
  }
  ~StalledSecretService() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  const std::string& error() const { return error_; }

 private:
  GDBusConnection* conn_ = nullptr;
  std::string error_;
};

TEST(SecretServiceStalled, EveryOperationFailsWithTheTimeLimitInsteadOfWaiting) {
  StalledSecretService stalled;
  ASSERT_EQ(stalled.error(), "");
  auto store = make_secret_service_store(std::chrono::milliseconds{400});

  struct Case {
    const char* name;
    std::function<kit::Status()> run;
    const char* error;
  };
  const Case cases[] = {
      {"read", [&]() -> kit::Status {
         auto r = store->read(kKeyService, kKeyAccount);
         if (!r) return kit::fail(r.error());
         return {};
       },
       "无法连接钥匙串: 钥匙串 1 秒内没有回应"},
      {"write", [&] { return store->write(kKeyService, kKeyAccount, "sk-x"); }, "写入钥匙串失败: 钥匙串 1 秒内没有回应"},
      {"remove", [&] { return store->remove(kKeyService, kKeyAccount); }, "删除钥匙串条目失败: 钥匙串 1 秒内没有回应"},
  };
  for (const auto& c : cases) {
    auto status = c.run();
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().chain(), c.error) << c.name;
  }

  // A save with a new key fails with the store's error, and nothing is written.
  kit::testing::TempDir dir;
  std::shared_ptr<CredentialStore> shared = std::move(store);
  auto st = load_app_state(dir.path(), std::make_shared<LogRing>(), shared, {});
  auto s = settings_snapshot(*st);
  s.assistant.api_key = "sk-new";
  auto saved = save_settings(*st, s);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().chain().find("钥匙串 1 秒内没有回应"), std::string::npos) << saved.error().chain();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
}

}  // namespace
}  // namespace app
