// The Secret Service store against a real gnome-keyring. Run through with_keyring.sh, which
// gives the process a private session bus and an unlocked keyring; the "Absent" cases run with
// no reachable bus at all.
#include <libsecret/secret.h>

#include <fstream>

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

}  // namespace
}  // namespace app
