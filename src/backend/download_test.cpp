#include "backend/download.h"

#include <csignal>
#include <fstream>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/testing/components_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using backend::testing::random_bytes;
using kit::testing::slurp;

TEST(PartPath, NamesAndJoins) {
  const fs::path codex = "/data/engine/codex";
  EXPECT_EQ(backend::part_path(codex, "0123456789abcdef"), fs::path("/data/engine/codex.01234567.part"));
  EXPECT_EQ(backend::part_path(codex, "abc"), fs::path("/data/engine/codex.abc.part"));
  EXPECT_EQ(backend::join_path(codex, "codex.unpacking"), fs::path("/data/engine/codex.unpacking"));
  EXPECT_EQ(backend::join_path("/data/engine/..", "x"), fs::path("/data/engine/../x"));
  EXPECT_EQ(backend::join_path("", "x"), fs::path("x"));
  EXPECT_EQ(backend::join_path("/", "x"), fs::path("/x"));
  EXPECT_EQ(backend::join_path(codex, "/elsewhere/y"), fs::path("/elsewhere/y"));
}

class Download : public backend::testing::ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    content_ = random_bytes(300 * 1024, 7);
    src_ = source("codex", content_);
    tb_->set_components({{"engine", {{"files", json::array({{{"name", "codex"}, {"path", src_.string()}}})}}}});
    sha_ = backend::file_sha256(src_).value();
    url_ = file_url("engine", 0, "codex");
    target_ = dir_ / "data" / "engine" / "codex";
    fs::create_directories(target_.parent_path());
  }
  backend::DownloadRequest request() {
    return {url_, target_, sha_, content_.size(), std::nullopt, {"assistant://engine-progress", "codex", 1, 3, env_.emit}};
  }
  kit::Status get(backend::DownloadRequest r) { return backend::testing::run_sync(rt_, backend::download_verified(rt_, std::move(r))); }
  fs::path part() const { return backend::part_path(target_, sha_); }
  void write_part(const std::string& bytes) { std::ofstream(part(), std::ios::binary) << bytes; }
  std::vector<json> file_requests() { return tb_->requests_to("/files/engine/0/codex"); }

  std::string content_, sha_, url_;
  fs::path src_, target_;
};

TEST_F(Download, CutHalfWayThenResumedFromThePartialLength) {
  const std::size_t half = content_.size() / 2;
  tb_->set_faults({{"/files/engine/0/codex", {{"cut_after", half}, {"times", 1}}}});
  auto first = get(request());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("下载中断：")) << first.error().chain();
  ASSERT_TRUE(fs::exists(part()));
  EXPECT_EQ(fs::file_size(part()), half);
  EXPECT_TRUE(slurp(part()) == content_.substr(0, half)) << "the kept bytes are the body's first half";
  EXPECT_FALSE(fs::exists(target_));

  clear_events();
  auto second = get(request());
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(slurp(target_), content_);
  EXPECT_FALSE(fs::exists(part()));
  auto log = file_requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0]["headers"].contains("range"));
  EXPECT_EQ(log[1]["headers"]["range"], "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(log[1]["status"], 206);
  EXPECT_FALSE(log[1]["headers"].contains("user-agent"));
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front().second["done_bytes"], half);
  EXPECT_EQ(ev.back().second["done_bytes"], content_.size());
}

TEST_F(Download, ProgressInOrderWithTheirTotals) {
  ASSERT_TRUE(get(request()));
  auto ev = events();
  ASSERT_GE(ev.size(), 2u);
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < ev.size(); ++i) {
    const auto& [name, p] = ev[i];
    EXPECT_EQ(name, "assistant://engine-progress");
    EXPECT_EQ(p.dump().substr(0, 36), R"({"name":"codex","index":1,"total":3,)");
    EXPECT_EQ(p["total_bytes"], content_.size());
    EXPECT_GE(p["done_bytes"].get<std::uint64_t>(), last);
    last = p["done_bytes"];
  }
  EXPECT_EQ(ev.front().second["done_bytes"], 0);
  EXPECT_EQ(last, content_.size());
}

TEST_F(Download, TwoHundredToARangeStartsOver) {
  write_part(content_.substr(0, 1000));
  tb_->set_faults({{"/files/engine/0/codex", {{"ignore_range", true}}}});
  auto r = get(request());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(slurp(target_), content_);
  auto log = file_requests();
  EXPECT_EQ(log.at(0)["headers"]["range"], "bytes=1000-");
  EXPECT_EQ(log.at(0)["status"], 200);
  EXPECT_EQ(events().front().second["done_bytes"], 0);
}

TEST_F(Download, PartialFileRules) {
  struct Case {
    const char* what;
    std::string part;            // written before ("" for none)
    std::uint64_t size;          // expected size
    std::string sha;             // expected digest
    std::string error;           // "" for success
    bool part_kept;
    std::optional<std::string> range;
  };
  const std::string real = sha_;
  std::string upper = sha_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other(64, '0');
  Case cases[] = {
      {"no partial file", "", content_.size(), real, "", false, std::nullopt},
      {"upper-case digest", "", content_.size(), upper, "", false, std::nullopt},
      {"partial as long as expected: no range", content_.substr(0, 10) + std::string(content_.size() - 10, 'x'),
       content_.size(), real, "", false, std::nullopt},
      {"size 0: no resume, any length", content_.substr(0, 10), 0, real, "", false, std::nullopt},
      {"wrong digest removes the partial", "", content_.size(), other, "文件校验不通过（内容与清单不符），已丢弃", false,
       std::nullopt},
      {"short body removes the partial", "", content_.size() + 1, real,
       "文件大小不符：收到 " + std::to_string(content_.size()) + "，清单说 " + std::to_string(content_.size() + 1), false,
       std::nullopt},
      {"one byte past the expected size removes the partial", "", content_.size() - 1, real,
       "文件校验不通过（内容与清单不符），已丢弃", false, std::nullopt},
      {"416 keeps the partial", std::string(content_.size() + 5, 'p'), content_.size() + 10, real, "下载失败：HTTP 416",
       true, "bytes=" + std::to_string(content_.size() + 5) + "-"},
  };
  for (const auto& c : cases) {
    tb_->reset();
    std::error_code ec;
    fs::remove(target_, ec);
    std::ofstream(target_, std::ios::binary) << "installed before";
    auto r = request();
    r.size = c.size;
    r.sha256 = c.sha;
    const fs::path p = backend::part_path(target_, c.sha);
    for (auto& e : fs::directory_iterator(target_.parent_path()))
      if (e.path().extension() == ".part") fs::remove(e.path());
    if (!c.part.empty()) std::ofstream(p, std::ios::binary) << c.part;
    auto got = get(r);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().chain();
      EXPECT_EQ(slurp(target_), content_) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().chain(), c.error) << c.what;
      EXPECT_EQ(slurp(target_), "installed before") << c.what;
    }
    EXPECT_EQ(fs::exists(p), c.part_kept) << c.what;
    auto log = file_requests();
    ASSERT_EQ(log.size(), 1u) << c.what;
    if (c.range) EXPECT_EQ(log[0]["headers"]["range"], *c.range) << c.what;
    else EXPECT_FALSE(log[0]["headers"].contains("range")) << c.what;
  }
}

TEST_F(Download, ABodyPastTheExpectedSizeStopsWithinOnePiece) {
  // A manifest that promises 40 KiB of a 300 KiB file: the transfer ends at the piece that
  // goes past 40 KiB instead of taking the rest onto the disk before the digest refuses it.
  const std::uint64_t promised = 40 * 1024;
  auto r = request();
  r.size = promised;
  auto got = get(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(), "文件校验不通过（内容与清单不符），已丢弃");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(target_));
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  for (const auto& [name, p] : ev) EXPECT_LE(p["done_bytes"].get<std::uint64_t>(), promised);
}

TEST_F(Download, AKilledDownloadKeepsWhatItReceived) {
  // Far less than any write buffer: the bytes must be on disk as they arrive.
  const std::size_t sent = 20 * 1024;
  tb_->set_faults({{"/files/engine/0/codex", {{"hold_after", sent}, {"times", 1}}}});
  auto r = request();
  r.progress.emit = nullptr;  // the child touches nothing of the parent's
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)backend::download_verified_blocking(r);
    ::_exit(0);
  }
  const bool arrived = kit::testing::poll_until([&] {
    std::error_code ec;
    return fs::file_size(part(), ec) == sent;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(arrived) << "the partial file never held the bytes sent";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(slurp(part()) == content_.substr(0, sent));

  auto again = get(request());
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(slurp(target_), content_);
  auto log = file_requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["headers"]["range"], "bytes=" + std::to_string(sent) + "-");
}

TEST_F(Download, RefusedBeforeAnyRequest) {
  auto r = request();
  r.url = "http://127.0.0.1:" + std::to_string(tb_->info().port) + "/files/engine/0/codex";
  auto got = get(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "只允许 https 地址：" + r.url);
  r = request();
  r.proxy = "ftp://127.0.0.1:1";
  got = get(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "代理地址无效");
  EXPECT_TRUE(tb_->log().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(Download, RedirectsKeepTheHttpsRule) {
  const std::string path = "/files/engine/0/codex";
  tb_->set_faults({{path, {{"status", 302}, {"headers", {{"Location", url_}}}, {"times", 1}}}});
  auto followed = get(request());
  ASSERT_TRUE(followed) << followed.error().chain();
  EXPECT_EQ(file_requests().size(), 2u);

  std::error_code ec;
  fs::remove(target_, ec);
  const std::string plain = "http://127.0.0.1:" + std::to_string(tb_->info().port) + path;
  tb_->set_faults({{path, {{"status", 302}, {"headers", {{"Location", plain}}}}}});
  auto refused = get(request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "只允许 https 地址：" + plain);
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(Download, ServerStatusAndRefusedConnection) {
  tb_->set_faults({{"/files/engine/0/codex", {{"status", 503}}}});
  auto got = get(request());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(), "下载失败：HTTP 503");
  backend::testing::RefusingPort refused;
  auto r = request();
  r.url = "https://127.0.0.1:" + std::to_string(refused.port()) + "/x";
  got = get(r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("网络请求失败：")) << got.error().chain();
}

}  // namespace
