// remote.json, the identity key, the desktop id and name, and the status.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/test_fixture.h"

namespace remote {
namespace {

using testing::RemoteFixture;

const char* kPhoneA = "0123456789abcdef";
const char* kPhoneB = "fedcba9876543210fedc";

std::string stored_text(const std::string& phones, const std::string& extra = "") {
  return R"({"enabled": true, "desktop_id": "00112233445566778899aabbccddeeff", "name": "书房", "keep_awake": true, "phones": )" +
         phones + "}" + extra;
}

TEST(RemoteJson, ReadsOrFallsBackAsEachFileDeserves) {
  const std::string phone = R"({"id": "0123456789abcdef", "name": "甲", "key": "AAAA", "paired_at": 5})";
  struct Case {
    const char* what;
    std::string text;
    bool usable;
  } cases[] = {
      {"a phone without last_seen reads as 0", stored_text("[" + phone + "]"), true},
      {"a phone without key", stored_text(R"([{"id": "0123456789abcdef", "name": "甲", "paired_at": 5}])"), false},
      {"a key given twice", R"({"enabled": true, "enabled": false})", false},
      {"trailing text", stored_text("[]", " x"), false},
      {"trailing white space", stored_text("[]", " \n"), true},
      {"an empty file", "", false},
      {"an array", "[]", false},
      {"a wrong type", R"({"keep_awake": "yes"})", false},
      {"a negative paired_at", stored_text(R"([{"id": "0123456789abcdef", "name": "甲", "key": "A", "paired_at": -1}])"), false},
      {"unknown keys are ignored", R"({"colour": 3})", true},
  };
  for (const auto& c : cases) {
    auto s = stored_from_text(c.text);
    EXPECT_EQ(s.has_value(), c.usable) << c.what;
  }
  auto s = stored_from_text(stored_text("[" + phone + "]"));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->phones.size(), 1u);
  EXPECT_EQ(s->phones[0].last_seen, 0u);
  EXPECT_EQ(s->phones[0].paired_at, 5u);
}

TEST(RemoteJson, WritesFieldsInOrderWithAnEmptyList) {
  Stored s;
  s.desktop_id = "00112233445566778899aabbccddeeff";
  s.name = "Mac";
  EXPECT_EQ(stored_to_text(s),
            "{\n  \"enabled\": false,\n  \"desktop_id\": \"00112233445566778899aabbccddeeff\",\n  \"name\": \"Mac\",\n"
            "  \"keep_awake\": false,\n  \"phones\": []\n}\n");
}

TEST(LoadRemote, FirstStartMakesTheKeyAndTheRecord) {
  RemoteFixture f;
  Remote& r = f.load();
  EXPECT_FALSE(r.init_error);
  struct stat st{};
  ASSERT_EQ(::stat((f.dir.path() / "remote-identity.pk8").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 83);
  auto stored = stored_from_text(f.file("remote.json"));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->enabled);
  EXPECT_EQ(stored->desktop_id.size(), 32u);
  EXPECT_TRUE(valid_desktop_id(stored->desktop_id));
  EXPECT_EQ(stored->name, "测试的 Mac");
  EXPECT_THAT(f.file("remote.json"), ::testing::HasSubstr("\"phones\": []"));
  // The key reads back on the next start, and nothing is rewritten.
  auto again = load_remote(f.dir.path());
  EXPECT_EQ(again->identity.public_key, r.identity.public_key);
}

TEST(LoadRemote, DesktopIdsAreKeptOnlyWhenWellFormed) {
  struct Case {
    std::string id;
    bool kept;
  } cases[] = {{std::string(15, 'a'), false}, {std::string(16, 'a'), true}, {std::string(64, '0'), true},
               {std::string(65, '0'), false}, {"00112233445566778899AABBCCDDEEFF", false}, {"", false}};
  for (const auto& c : cases) {
    RemoteFixture f;
    f.write("remote.json", R"({"desktop_id": ")" + c.id + R"(", "name": "x"})");
    Remote& r = f.load();
    EXPECT_EQ(r.config.desktop_id == c.id, c.kept) << c.id;
    EXPECT_TRUE(valid_desktop_id(r.config.desktop_id));
  }
}

TEST(LoadRemote, ACorruptRecordIsKeptAsideBeforeDefaultsAreWritten) {
  RemoteFixture f;
  f.write("remote.json", "{\"phones\": [");
  Remote& r = f.load();
  EXPECT_EQ(f.file("remote.json.bad"), "{\"phones\": [");
  auto stored = stored_from_text(f.file("remote.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->desktop_id, r.config.desktop_id);
}

TEST(LoadRemote, ABlankNameBecomesTheComputerName) {
  RemoteFixture f;
  f.write("remote.json", R"({"name": "   "})");
  EXPECT_EQ(f.load().config.name, "测试的 Mac");
  RemoteFixture g;
  g.root.write_state("scutil.json", nlohmann::json::object());
  g.write("remote.json", R"({"name": "  书房  "})");
  EXPECT_EQ(g.load().config.name, "  书房  ");
}

TEST(LoadRemote, IdentityFiles) {
  const std::string two_phones =
      stored_text(R"([{"id": "0123456789abcdef", "name": "甲", "key": "A", "paired_at": 1},
                      {"id": "fedcba9876543210", "name": "乙", "key": "B", "paired_at": 2}])");
  {
    // Random bytes: moved aside, a new key, the two phones dropped and the record rewritten.
    RemoteFixture f;
    f.write("remote.json", two_phones);
    f.write("remote-identity.pk8", "not a key at all, just some bytes");
    Remote& r = f.load();
    EXPECT_FALSE(r.init_error);
    EXPECT_EQ(f.file("remote-identity.pk8.bad"), "not a key at all, just some bytes");
    EXPECT_EQ(f.file("remote-identity.pk8").size(), 83u);
    EXPECT_TRUE(r.config.phones.empty());
    EXPECT_TRUE(stored_from_text(f.file("remote.json"))->phones.empty());
  }
  {
    // Missing: a new key, the phones kept.
    RemoteFixture f;
    f.write("remote.json", two_phones);
    Remote& r = f.load();
    EXPECT_EQ(r.config.phones.size(), 2u);
    EXPECT_EQ(f.file("remote-identity.pk8").size(), 83u);
  }
}

TEST(LoadRemote, AnUnreadableKeyTurnsRemoteControlOffForTheRun) {
  RemoteFixture f;
  const std::string record = stored_text("[]");
  f.write("remote.json", record);
  f.write("remote-identity.pk8", "x");
  ASSERT_EQ(::chmod((f.dir.path() / "remote-identity.pk8").c_str(), 0000), 0);
  ASSERT_EQ(::chmod(f.dir.path().c_str(), 0777), 0);  // nobody may enter the folder, not read the key
  // As root every read succeeds, so the load runs in a child that sees files as nobody would.
  auto child = kit::testing::output_as_nobody([&]() -> std::string {
    auto r = load_remote(f.dir.path());
    kit::Json status = kit::Json::parse(write_status_json(remote_status_snapshot(*r)).dump());
    return status.dump();
  });
  ASSERT_EQ(child.status, 0) << child.output;
  auto status = kit::Json::parse(child.output);
  EXPECT_EQ(status["state"], "off");
  EXPECT_EQ(status["enabled"], false);
  const std::string path = (f.dir.path() / "remote-identity.pk8").string();
  EXPECT_EQ(status["error"], "手机远程用不了：读不了身份钥匙（" + path + "）：Permission denied");
  EXPECT_EQ(f.file("remote.json"), record);
}

TEST(DisplayName, Cleaning) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Mac\tmini  ", "Macmini"},
      {"a \n b", "a b"},
      {"\xE2\x80\x8B", "手机"},          // only a zero-width space
      {"   ", "手机"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {"我的\xC2\xA0 iPhone", "我的 iPhone"},  // no-break space is white space
      {"手机", "手机"},
      {"a\xEF\xBB\xBF" "b", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_display_name(c.in), c.out) << c.in;
}

TEST(Status, KeysInOrderAndAnExpiredOfferIsNull) {
  RemoteFixture f;
  f.write("remote.json", stored_text(R"([{"id": "0123456789abcdef", "name": "甲", "key": "A", "paired_at": 1}])"));
  Remote& r = f.load();
  {
    std::lock_guard lock(r.runtime_mu);
    r.runtime.online = {kPhoneA};
    r.runtime.offer = PairOffer{"t", "ticket", "virelo://pair?d=x", Bytes(32), f.clock.unix_now() + 1};
  }
  auto s = write_status_json(remote_status_snapshot(r));
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("enabled", "state", "error", "name", "keep_awake", "phones", "pairing", "asking"));
  EXPECT_EQ(s["phones"].dump(),
            R"([{"id":"0123456789abcdef","name":"甲","paired_at":1,"last_seen":0,"online":true,"connected":false}])");
  EXPECT_EQ(s["pairing"]["qr"], "virelo://pair?d=x");
  f.clock.advance(std::chrono::seconds{1});
  EXPECT_TRUE(write_status_json(remote_status_snapshot(r))["pairing"].is_null());
  (void)kPhoneB;
}

}  // namespace
}  // namespace remote
