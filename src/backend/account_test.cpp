/*
 * Checks how an account travels between account.json and the in-memory cell. The file tests run in
 * a temporary directory: they either put raw JSON there and load it, or save through save_account
 * and compare the file, the cell and the value read back. The last test needs no files and looks
 * at the device id that parsing an enrolment code produces.
 */
#include "backend/account.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/enrolment.h"
#include "kit/fs.h"
#include "kit/testing/testing.h"

namespace {

namespace fs = std::filesystem;

class AccountFiles : public ::testing::Test {
 protected:
  // The ASSERT only leaves this helper, so after a failed write the calling test still goes on,
  // marked as failed.
  void write(const std::string& text) { ASSERT_TRUE(kit::write_atomic(dir_ / "account.json", text)); }
  kit::testing::TempDir tmp_{"virelo-account"};
  // A reference into tmp_, so tmp_ has to be declared first: members are initialised in
  // declaration order.
  const fs::path& dir_ = tmp_.path();
};

// The quotes inside the etag and the non-ASCII name make the writer show its escaping; 44
// characters is the base64 length of a 32-byte key.
backend::Account sample() {
  backend::Account a;
  a.endpoints = {"https://a.example:8443", "https://b.example:8443"};
  a.token = "tok-1";
  a.public_key = std::string(44, 'A');
  a.name = "测试组织";
  a.etag = "\"e1\"";
  a.device_id = "0123456789abcdef0123456789abcdef";
  return a;
}

TEST_F(AccountFiles, SavedFileHasTheDeclaredLayoutAndOwnerOnlyMode) {
  backend::AccountCell cell;
  auto a = sample();
  a.public_key.reset();
  ASSERT_TRUE(backend::save_account(dir_, cell, a));
  auto text = kit::read_file(dir_ / "account.json");
  ASSERT_TRUE(text);
  // Comparing the whole text pins key order, two-space indentation, null for an absent key,
  // unescaped UTF-8 and the final newline.
  EXPECT_EQ(*text,
            "{\n"
            "  \"endpoints\": [\n    \"https://a.example:8443\",\n    \"https://b.example:8443\"\n  ],\n"
            "  \"token\": \"tok-1\",\n"
            "  \"public_key\": null,\n"
            "  \"name\": \"测试组织\",\n"
            "  \"etag\": \"\\\"e1\\\"\",\n"
            "  \"device_id\": \"0123456789abcdef0123456789abcdef\"\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "account.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions; the file holds the bearer token,
  // so only the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(backend::account_snapshot(cell), a);
  // Read back: the absent key stays absent.
  auto back = backend::read_account_file(dir_);
  // Two layers: the outer result tells whether reading worked, the inner optional whether there is
  // an account.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, a);
  EXPECT_FALSE((*back)->public_key);
}

TEST_F(AccountFiles, ReadingTable) {
  struct Case {
    const char* name;
    const char* text;
    bool valid;
    std::string token, device_id;
    std::size_t endpoints;
  } cases[] = {
      {"only a token", R"({"token": "t"})", true, "t", "", 0},
      {"unknown key ignored", R"({"token": "t", "device_id": "d", "extra": [1, 2]})", true, "t", "d", 0},
      {"nulls are absent", R"({"token": "t", "public_key": null, "name": null, "etag": null})", true, "t", "", 0},
      {"empty object", "{}", true, "", "", 0},
      {"token given twice", R"({"token": "a", "token": "b"})", false, "", "", 0},
      {"token of the wrong type", R"({"token": 5})", false, "", "", 0},
      {"endpoints not strings", R"({"endpoints": [1]})", false, "", "", 0},
      {"not an object", "[]", false, "", "", 0},
      {"trailing garbage", R"({"token": "t"} x)", false, "", "", 0},
  };
  for (const auto& c : cases) {
    // Each row overwrites the file of the row before it.
    write(c.text);
    auto loaded = backend::load_account(dir_);
    EXPECT_EQ(loaded.has_value(), c.valid) << c.name;
    // The expected fields count only for valid rows; the rejected ones carry placeholders.
    if (loaded) {
      EXPECT_EQ(loaded->token, c.token) << c.name;
      EXPECT_EQ(loaded->device_id, c.device_id) << c.name;
      EXPECT_EQ(loaded->endpoints.size(), c.endpoints) << c.name;
      EXPECT_FALSE(loaded->public_key) << c.name;
    }
  }
}

TEST_F(AccountFiles, MissingFileIsNoAccount) {
  auto r = backend::read_account_file(dir_);
  ASSERT_TRUE(r);
  // A missing file is a successful read of no account, unlike a malformed one. load_account folds
  // both into an empty optional.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(backend::load_account(dir_));
}

TEST_F(AccountFiles, SavingNoneRemovesTheFileAndNeverFails) {
  backend::AccountCell cell;
  ASSERT_TRUE(backend::save_account(dir_, cell, std::nullopt));  // no file yet
  EXPECT_FALSE(cell.snapshot());
  ASSERT_TRUE(backend::save_account(dir_, cell, sample()));
  ASSERT_TRUE(fs::exists(dir_ / "account.json"));
  // With a file and a filled cell in place, saving none has to clear both.
  ASSERT_TRUE(backend::save_account(dir_, cell, std::nullopt));
  EXPECT_FALSE(fs::exists(dir_ / "account.json"));
  EXPECT_FALSE(cell.snapshot());
}

TEST_F(AccountFiles, FailedWriteKeepsTheAccountInMemory) {
  backend::AccountCell cell;
  auto first = sample();
  ASSERT_TRUE(backend::save_account(dir_, cell, first));
  // A directory where the temporary file goes makes the atomic write fail (root ignores modes).
  fs::create_directories(kit::atomic_temp_path(dir_ / "account.json") / "blocker");
  auto second = sample();
  second.token = "tok-2";
  auto r = backend::save_account(dir_, cell, second);
  EXPECT_FALSE(r);
  // The cell changes only after the file is written, so after the failure memory and disk still
  // agree on tok-1. Updating the cell first would leave tok-2 in memory and lose it at the next
  // start.
  EXPECT_EQ(cell.snapshot()->token, "tok-1");
  EXPECT_EQ(backend::read_account_file(dir_).value()->token, "tok-1");
}

TEST(Account, EachParseOfACodeGetsANewDeviceId) {
  const std::string code = "https://backend.example:8443/join?token=abc";
  auto a = backend::parse_enrolment_code(code);
  auto b = backend::parse_enrolment_code(code);
  ASSERT_TRUE(a && b);
  // The id is made during parsing and is not derived from the code, so importing one code twice
  // gives two devices.
  EXPECT_NE(a->device_id, b->device_id);
  for (const auto& id : {a->device_id, b->device_id}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

}  // namespace
