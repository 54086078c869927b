/*
 * Talks to macOS through two command-line tools: osascript for the choosers and the run
 * confirmation, and open for showing or launching a path. Choosers and confirmation share one
 * runner, which leaves the exit status to its callers; they read a non-zero status as the user
 * cancelling. Classification goes from cheap checks to costly ones: file status, then the first
 * bytes, then a HEIF conversion. Opening checks that the path exists, asks first if it would run
 * something, and leaves the started process to the runtime.
 */
#include "assistant/files.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "assistant/images.h"
#include "assistant/paths.h"
#include "kit/log.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/text.h"

namespace assistant {

// Prints one POSIX path per line, each ended by a linefeed; choose_files splits on exactly that.
const std::string_view kChooseFilesScript =
    "set fs to choose file with prompt \"选择要发给助手的文件\" with multiple selections allowed\n"
    "set out to \"\"\n"
    "repeat with f in fs\n"
    "  set out to out & POSIX path of f & linefeed\n"
    "end repeat\n"
    "return out";
const std::string_view kChooseFolderScript = "POSIX path of (choose folder with prompt \"选择助手的工作目录\")";

namespace {

// An error from here means the tool could not be run to its end. A script that ran and exited
// non-zero is still a value, so callers must look at the status themselves.
kit::Result<ChildOutput> run_osascript(std::vector<std::string> args) {
  kit::ProcessOptions o;
  o.program = platform::system_path("/usr/bin/osascript").string();
  o.args = std::move(args);
  o.capture_stderr = false;
  auto ran = run_to_end(o);
  if (!ran) return kit::fail(std::move(ran.error()).context("osascript"));
  return ran;
}

bool denied(const std::error_code& ec) { return ec == std::errc::permission_denied; }

kit::Json entry(const std::string& path, const char* kind, std::uintmax_t size) {
  kit::Json e = kit::Json::object();
  e["kind"] = kind;
  e["path"] = path;
  e["size"] = size;
  return e;
}

// Bytes 4 to 7 must be "ftyp" and bytes 8 to 11 hold the major brand. Besides mif1 and msf1, it
// takes "hei" or "hev" followed by c, m, s or x: "heix" passes, "avif" does not. The length test
// comes first because the indexing relies on it.
bool heif_brand(std::span<const std::uint8_t> h) {
  if (h.size() < 12 || h[4] != 'f' || h[5] != 't' || h[6] != 'y' || h[7] != 'p') return false;
  std::string brand(h.begin() + 8, h.begin() + 12);
  if (brand == "mif1" || brand == "msf1") return true;
  return brand[0] == 'h' && brand[1] == 'e' && (brand[2] == 'i' || brand[2] == 'v') &&
         std::string_view("cmsx").find(brand[3]) != std::string_view::npos;
}

// Entries repeat the path as it was given, "~" included, so the caller can match them to its
// input; a converted photo is the exception and names its original in "from".
kit::Json classify_one(const std::string& input, const std::optional<fs::path>& images) {
  fs::path p = expand_home(input);
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) return entry(input, denied(ec) ? "denied" : "missing", 0);
  if (fs::is_directory(st)) return entry(input, "folder", 0);
  std::uintmax_t size = 0;
  struct stat sb {};
  // The size comes from stat because this point is also reached by devices and pipes, for which
  // fs::file_size gives no useful answer.
  if (::stat(p.c_str(), &sb) == 0) size = static_cast<std::uintmax_t>(sb.st_size);
  // Non-regular files stop here: reading the head of a pipe could block.
  if (!fs::is_regular_file(st)) return entry(input, "file", size);
  auto head = read_file_head(p);
  // Status needs no read permission on the file itself, so a locked file gets this far and is
  // found out on reading.
  if (!head) return denied(head.error()) ? entry(input, "denied", 0) : entry(input, "file", size);
  if (sniff_image_mime(*head)) return entry(input, "image", size);
  if (heif_brand(*head) && images) {
    auto jpeg = convert_to_jpeg(images, p);
    if (!jpeg) {
      VLOG_WARN("virelo_desktop_lib::assistant", "HEIC 没转成 JPG，按文件发（{}）：{}", path_text(p), jpeg.error().chain());
      return entry(input, "file", size);
    }
    // A conversion has three outcomes: an error, no copy, or the path of a JPEG. The first two
    // both end as a plain file of the original size.
    if (*jpeg) {
      std::error_code size_ec;
      auto jsize = fs::file_size(**jpeg, size_ec);
      kit::Json e = entry(path_text(**jpeg), "image", size_ec ? 0 : jsize);
      e["from"] = input;
      return e;
    }
  }
  return entry(input, "file", size);
}

// Success means that open was started; its exit status is not looked at. With reveal, -R shows the
// item in the Finder instead of opening it.
void start_open(kit::Runtime& runtime, const fs::path& p, bool reveal, kit::Status& result) {
  kit::ProcessOptions o;
  o.program = platform::system_path("/usr/bin/open").string();
  if (reveal) o.args.push_back("-R");
  o.args.push_back(p.string());
  o.capture_stdout = false;
  o.capture_stderr = false;
  auto child = kit::Process::spawn(o);
  if (!child) {
    result = kit::fail(std::move(child.error()).context("无法打开文件"));
    return;
  }
  // Not waited for here; the runtime reaps it so no zombie stays.
  runtime.reap_in_background(std::move(*child));
  result = {};
}

}  // namespace

kit::Result<std::vector<std::string>> choose_files() {
  auto ran = run_osascript({"-e", std::string(kChooseFilesScript)});
  if (!ran) return kit::fail(std::move(ran.error()));
  std::vector<std::string> out;
  if (!ran->status.success()) return out;
  std::string text = kit::utf8_lossy(ran->out);
  std::size_t start = 0;
  // The bound includes text.size() so that text after the last newline is still seen. For
  // "/a\n/b\n" start goes 0, 3, 6; at 6 the line is empty, is dropped, and the loop breaks.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    line = kit::trim_unicode(line);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

kit::Result<std::optional<std::string>> choose_folder() {
  auto ran = run_osascript({"-e", std::string(kChooseFolderScript)});
  if (!ran) return kit::fail(std::move(ran.error()));
  if (!ran->status.success()) return std::optional<std::string>{};
  // The script ends a folder with a slash, "/Users/ann/Work/", which is stripped below. The root
  // "/" becomes empty that way and counts as no choice.
  std::string text(kit::trim_unicode(kit::utf8_lossy(ran->out)));
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(text);
}

kit::Json classify_paths(const std::vector<std::string>& paths, const std::optional<fs::path>& images) {
  kit::Json out = kit::Json::array();
  for (const std::string& p : paths) out.push_back(classify_one(p, images));
  return out;
}

std::vector<std::string> open_confirm_args(const fs::path& p) {
  // The name travels as a script argument, not as script text, so quotes in it cannot alter the
  // AppleScript. A path ending in a slash has no file name and is shown whole.
  std::string name = p.has_filename() ? path_text(p.filename()) : path_text(p);
  return {"-e", "on run argv",
          "-e",
          "display dialog (item 1 of argv) & \"是一个程序或脚本，打开它会直接在这台电脑上运行。\" & return & return & "
          "\"如果不是你自己要运行的，请点「取消」。\" buttons {\"取消\", \"在访达中显示\", \"运行\"} default button \"取消\" "
          "cancel button \"取消\" with title \"Virelo\" with icon caution",
          "-e", "return button returned of result",
          "-e", "end run",
          fmt::format("「{}」", name)};
}

bool open_needs_confirm(const fs::path& p) {
  std::string ext;
  // Lower-cased and without its dot, so "Tool.COMMAND" is compared as "command". An extension that
  // is not valid UTF-8 stays empty and leaves the decision to the mode bits.
  if (p.has_extension() && kit::valid_utf8(p.extension().native())) ext = kit::ascii_lower(p.extension().native().substr(1));
  std::error_code ec;
  // Directories are judged by extension alone: their execute bits mean search permission and would
  // make ordinary folders ask.
  if (fs::is_directory(p, ec)) return ext == "app" || ext == "prefpane" || ext == "saver";
  static constexpr std::array<std::string_view, 10> kRunnable = {"command", "tool", "terminal", "jar", "pkg",
                                                                  "mpkg", "fileloc", "webloc", "inetloc", "mobileconfig"};
  for (std::string_view k : kRunnable)
    if (ext == k) return true;
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return false;
  return (sb.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

kit::Status open_path(kit::Runtime& runtime, std::string_view text, bool reveal) {
  fs::path p = expand_home(text);
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return kit::fail(fmt::format("文件不存在：{}", path_text(p)));
  kit::Status result;
  // Showing an item in the Finder runs nothing, so it skips the question.
  if (reveal) {
    start_open(runtime, p, true, result);
    return result;
  }
  if (!open_needs_confirm(p)) {
    start_open(runtime, p, false, result);
    return result;
  }
  auto ran = run_osascript(open_confirm_args(p));
  if (!ran) return kit::fail(std::move(ran.error()));
  if (!ran->status.success()) return {};
  std::string answer(kit::trim_unicode(kit::utf8_lossy(ran->out)));
  // These labels must match the buttons in open_confirm_args exactly; an answer that matches
  // neither opens nothing and still returns success.
  if (answer == "在访达中显示") start_open(runtime, p, true, result);
  else if (answer == "运行") start_open(runtime, p, false, result);
  return result;
}

}  // namespace assistant
