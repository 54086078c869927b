// Site preparation on real folders: what is published, what is left out and why, the home
// page, the data sets the pages read, and the refusals.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "workspace/sites.h"
#include "workspace/test_support.h"

namespace workspace {
namespace {

using testing::ScopedEnv;
using testing::write;

// Builds small site folders in a temporary directory, runs prepare_site on them and compares the
// resulting lists, sizes, link and messages. This helper reduces the result to its relative paths
// in order, so a comparison also checks the sorting and the place of the added home page. The
// limits are approached from both sides by adding and removing files between calls.
std::vector<std::string> paths_of(const PreparedSite& s) {
  std::vector<std::string> out;
  for (const auto& f : s.files) out.push_back(f.relative);
  return out;
}

class SitePrepare : public ::testing::Test {
 protected:
  kit::testing::TempDir tmp{"virelo-sites"};
  fs::path site = tmp / "site";
};

TEST_F(SitePrepare, FolderWithHiddenFolder) {
  write(site / "index.html", "<p>hi</p>");
  write(site / "app.js", "x");
  write(site / ".git" / "HEAD", "ref");
  write(site / "node_modules" / "a.js", "x");
  auto s = prepare_site(site);
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(paths_of(*s), (std::vector<std::string>{"app.js", "index.html"}));
  EXPECT_EQ(s->entry, "index.html");
  EXPECT_EQ(s->link, "");
  EXPECT_TRUE(s->skipped.empty());
  // 9 bytes of index.html and 1 of app.js; the hidden and node_modules files add nothing.
  EXPECT_EQ(s->bytes, 10u);
  auto json = prepared_site_json(*s);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"folder", "entry", "link", "files", "bytes", "skipped", "sets"}));
}

TEST_F(SitePrepare, FileTargetAndItsHomePage) {
  struct Case {
    bool own_index;
    std::vector<std::string> files;
    std::string link;
    std::uint64_t bytes;
  };
  // Without an index.html the 10-byte page is listed twice, 20 bytes. With an empty one the page
  // is the 7-byte rewrite, nothing is copied, and link names the page.
  const Case cases[] = {
      {false, {"report.html", "index.html"}, "", 20},  // the copy counts too
      {true, {"index.html", "report.html"}, "report.html", 7},
  };
  for (const auto& c : cases) {
    fs::remove_all(site);
    write(site / "report.html", "<h1>r</h1>");
    if (c.own_index) {
      fs::remove(site / "report.html");
      write(site / "report.html", "<p></p>");
      write(site / "index.html", "");
    }
    auto s = prepare_site(site / "report.html");
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_EQ(paths_of(*s), c.files);
    EXPECT_EQ(s->entry, "report.html");
    EXPECT_EQ(s->link, c.link);
    EXPECT_EQ(s->bytes, c.bytes);
    if (!c.own_index) {
      EXPECT_EQ(s->files.back().full, s->files.front().full);
    }
  }
}

TEST_F(SitePrepare, SkippedFilesAndDepth) {
  write(site / "index.html", "");
  write(site / "notes.docx", "x");
  write(site / "clip.mp4", "");
  // Gives the file its size without writing 11 MB of content.
  fs::resize_file(site / "clip.mp4", 11 * 1024 * 1024);
  fs::path deep = site;
  // A file in the eighth folder down is kept; d9 is one level past the limit, so at9.txt shows in
  // neither list.
  for (int d = 1; d <= 8; ++d) deep /= fmt::format("d{}", d);
  write(deep / "at8.txt", "8");
  write(deep / "d9" / "at9.txt", "9");
  // 198 letters and ".md" make a path of 201 bytes, too long to publish.
  std::string long_name(201 - 3, 'n');
  write(site / (long_name + ".md"), "");
  ::symlink("index.html", (site / "link.html").c_str());
  auto s = prepare_site(site);
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(paths_of(*s), (std::vector<std::string>{"d1/d2/d3/d4/d5/d6/d7/d8/at8.txt", "index.html"}));
  EXPECT_EQ(s->skipped, (std::vector<std::string>{"clip.mp4（超过 10 MB）", long_name + ".md", "notes.docx"}));
}

TEST_F(SitePrepare, FileCounts) {
  for (int i = 0; i < 300; ++i) write(site / fmt::format("f{:03}.txt", i), "");
  // f000 to f299 and the page are 301 files; removing one brings the folder to 300.
  write(site / "page.html", "");
  fs::remove(site / "f000.txt");
  {
    // 300 with the page: passes the walk, but the home-page copy makes 301.
    auto s = prepare_site(site / "page.html");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "文件太多了（301 个，最多 300 个）。把网页单独放一个文件夹再发布");
  }
  // Now the folder itself holds 301, so the walk stops with its own message, which doesn't give
  // the actual count.
  write(site / "index.html", "");
  EXPECT_EQ(prepare_site(site).error().message(), "文件太多了（超过 300 个）。把网页单独放一个文件夹再发布");
  // Back to 300 with no copy needed: 298 text files, the page and index.html.
  fs::remove(site / "f001.txt");
  auto s = prepare_site(site);
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(s->files.size(), 300u);
}

TEST_F(SitePrepare, TotalSize) {
  write(site / "index.html", "");
  // Each file is under the 10 MB limit, so it is the sum, 3 × 7 = 21 MB, that is refused.
  for (int i = 0; i < 3; ++i) {
    write(site / fmt::format("v{}.mp4", i), "");
    fs::resize_file(site / fmt::format("v{}.mp4", i), 7 * 1024 * 1024);
  }
  EXPECT_EQ(prepare_site(site).error().message(), "一共 21.0 MB，超过 20 MB 了。图片、视频压一压再发布");
}

TEST_F(SitePrepare, DataSets) {
  write(site / "index.html",
        "fetch('/_api/data/sales%2D2024'); fetch('/_api/data/sales-2024?x');"
        "post('/_api/data/" + std::string(41, 'a') + "'); fetch('/_api/data/留言_1');");
  write(site / "app.js", "fetch(`/_api/data/votes`)");
  write(site / "data.json", "/_api/data/ignored");
  auto s = prepare_site(site);
  ASSERT_TRUE(s) << s.error().chain();
  // votes comes first because app.js is scanned before index.html. The repeated name appears once,
  // 41 letters are too many, and data.json isn't scanned.
  EXPECT_EQ(s->sets, (std::vector<std::string>{"votes", "sales-2024", "留言_1"}));
}

TEST_F(SitePrepare, Refusals) {
  write(site / "index.html", "");
  write(site / "notes.docx", "");
  fs::create_directories(tmp / "empty");
  // HOME is the site folder, so the site is refused as home though it has an index.html;
  // notes.docx fails on its extension before that check is reached.
  ScopedEnv home("HOME", site.native());
  struct Case {
    fs::path target;
    std::string message;
  };
  const Case cases[] = {
      {tmp / "missing", "找不到 " + (tmp / "missing").native()},
      {site / "notes.docx", "只能发布网页（.html 文件），或者网页所在的文件夹"},
      {site, "不能把整个 " + site.native() + " 发布出去。把网页单独放在一个文件夹里再发布"},
      {"/", "不能把整个 / 发布出去。把网页单独放在一个文件夹里再发布"},
      {tmp / "empty", (tmp / "empty").native() + " 里没有 index.html（网站的首页）"},
  };
  for (const auto& c : cases) {
    auto s = prepare_site(c.target);
    ASSERT_FALSE(s) << c.target;
    EXPECT_EQ(s.error().message(), c.message);
  }
}

}  // namespace
}  // namespace workspace
