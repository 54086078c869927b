// Desktop launchers: a small application bundle per pinned conversation, whose script opens
// the conversation's session link when the application runs and starts it with "--session"
// when it does not. Also the session window's own title and icon.
#include "workspace/launcher.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "kit/codec.h"
#include "kit/fs.h"
#include "kit/log.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/text.h"
#include "picture/scale.h"
#include "shell/shell.h"
#include "workspace/text_of.h"

namespace workspace {

namespace {

using app::CommandArgs;
using app::CommandResult;
using Env = std::shared_ptr<const WorkspaceEnv>;

constexpr const char* kTarget = "virelo::workspace::launcher";

// The type goes into the file as it stands, so it must be exactly four characters; side is both
// width and height.
struct IconEntry {
  const char* type;
  int side;
};
constexpr std::array<IconEntry, 10> kIconEntries = {{{"icp4", 16},
                                                      {"icp5", 32},
                                                      {"ic11", 32},
                                                      {"ic12", 64},
                                                      {"ic07", 128},
                                                      {"ic13", 256},
                                                      {"ic08", 256},
                                                      {"ic14", 512},
                                                      {"ic09", 512},
                                                      {"ic10", 1024}}};

// Launcher pictures are small; a header that claims more is refused unread.
constexpr picture::Limits kIconLimits{4096, 4096ull * 4096};

// Highest byte first, as the icon format stores its lengths: 300 becomes 00 00 01 2C.
void put32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

// Decides what may be pasted unescaped into the shell script and the property list: thread-1
// passes, a'b does not, because its quote would end a shell string early.
bool launcher_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

// Works in one pass over the input, so an ampersand it writes is not escaped again.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Finds the mark by text search, not by parsing, so key and value must stand together exactly as
// launcher_plist writes them. The closing tag in the pattern keeps t-1 from matching t-10. An
// unreadable Info.plist means a foreign bundle.
bool is_own_launcher(const fs::path& bundle, std::string_view session) {
  auto plist = kit::read_file(bundle / "Contents" / "Info.plist");
  return plist && plist->find(fmt::format("<key>VireloSession</key><string>{}</string>", session)) != std::string::npos;
}

// The first candidate that is free or this conversation's own launcher.
kit::Result<fs::path> choose_bundle(const fs::path& desktop, const std::string& name, std::string_view session) {
  // The first try has no number: Notes.app, Notes 2.app and so on to Notes 49.app, after which the
  // search gives up.
  for (int n = 1; n <= 49; ++n) {
    fs::path candidate = desktop / (n == 1 ? fmt::format("{}.app", name) : fmt::format("{} {}.app", name, n));
    std::error_code ec;
    if (!fs::exists(candidate, ec) && !ec) return candidate;
    if (is_own_launcher(candidate, session)) return candidate;
  }
  return kit::fail("桌面上同名的东西太多了");
}

kit::Status write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  return kit::write_atomic(path, bytes, mode);
}

}  // namespace

kit::Result<std::string> decode_icon_data(std::string_view data) {
  auto comma = data.find(',');
  std::string_view text = comma == std::string_view::npos ? data : data.substr(comma + 1);
  text = kit::trim_unicode(text);
  auto bytes = kit::base64_decode(text);
  if (!bytes) return kit::fail(kit::Error("not valid base64 in the standard alphabet").context("图标数据不对"));
  // Measured on the decoded bytes: exactly kIconDataMax passes, one byte more is refused.
  if (bytes->size() > kIconDataMax) return kit::fail("图标太大了");
  return std::string(bytes->begin(), bytes->end());
}

kit::Result<picture::Rgba> decode_icon_png(std::string_view png) {
  auto header = picture::read_header(png);
  if (!header || header->format != picture::Format::png)
    return kit::fail(kit::Error("not a PNG image").context("图标不是 PNG"));
  auto image = picture::decode_rgba(png, kIconLimits);
  if (!image) return kit::fail(std::move(image.error()).context("图标不是 PNG"));
  return image;
}

std::string clean_launcher_name(std::string_view name) {
  std::string spaced;
  const std::int32_t n = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < n;) {
    std::int32_t start = i;
    UChar32 c;
    // Sets c below zero for ill-formed UTF-8, and such bytes are copied as they stand; hence the c
    // >= 0 in both tests.
    U8_NEXT(name.data(), i, n, c);
    const bool control = c >= 0 && (c <= 31 || (c >= 127 && c <= 159));
    // The bound of 128 must come before the cast: U+013A cut to one byte is 0x3A, a colon. A slash
    // has to go because the name becomes one path component.
    const bool refused = c >= 0 && c < 128 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
    const bool blank = control || refused;
    if (blank) {
      spaced += ' ';
    } else {
      spaced.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  std::string joined;
  for (auto word : kit::split_unicode_white_space(spaced)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // Cutting at 60 characters can leave a space at the end, so the result is trimmed: 59 letters, a
  // space and more text end as the 59 letters.
  std::string cut(kit::trim_unicode(kit::utf8_prefix(joined, 60)));
  return cut.empty() ? std::string("Virelo 会话") : cut;
}

// Only the name is escaped; the caller must have passed identifier and session through
// launcher_token, as pin_session_launcher does.
std::string launcher_plist(std::string_view name, std::string_view identifier, std::string_view session) {
  const std::string n = xml_escape(name);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  auto line = [&](std::string_view key, std::string value) { out += fmt::format("  <key>{}</key>{}\n", key, value); };
  auto str = [](std::string_view v) { return fmt::format("<string>{}</string>", v); };
  line("CFBundleExecutable", str("virelo-session"));
  line("CFBundleIdentifier", str(fmt::format("{}.session.{}", identifier, session)));
  line("CFBundleName", str(n));
  line("CFBundleDisplayName", str(n));
  line("CFBundleIconFile", str("icon"));
  line("CFBundlePackageType", str("APPL"));
  line("CFBundleInfoDictionaryVersion", str("6.0"));
  line("CFBundleShortVersionString", str("1.0"));
  line("CFBundleVersion", str("1"));
  line("LSUIElement", "<true/>");
  line("NSHighResolutionCapable", "<true/>");
  // The mark that is_own_launcher looks for when the conversation is pinned again.
  line("VireloSession", str(session));
  out += "</dict>\n</plist>\n";
  return out;
}

// The name lands in a shell comment, which a newline would end; clean_launcher_name has already
// turned newlines into spaces.
std::string build_launcher_script(std::string_view name, std::string_view identifier, std::string_view session,
                                  std::string_view scheme) {
  std::string out = "#!/bin/sh\n";
  out += fmt::format("# Virelo 生成的会话入口：打开 Virelo 里的「{}」。删掉它不影响会话本身。\n", name);
  out += fmt::format("APP='{}'\n", identifier);
  out += fmt::format("SESSION='{}'\n", session);
  // The question does not start the application. If osascript fails, its output is empty and
  // counts as not running.
  out += "if [ \"$(/usr/bin/osascript -e \"application id \\\"$APP\\\" is running\" 2>/dev/null)\" = \"true\" ]; then\n";
  out += fmt::format("  exec /usr/bin/open -b \"$APP\" \"{}://session/$SESSION\"\n", scheme);
  out += "fi\n";
  // Arguments after --args reach only an application that is being started, hence the link in the
  // branch for a running one.
  out += "exec /usr/bin/open -b \"$APP\" --args --session \"$SESSION\"\n";
  return out;
}

kit::Result<std::string> build_icns(const picture::Rgba& image) {
  std::string body;
  for (const auto& e : kIconEntries) {
    // A picture already of the right size is encoded without resampling and keeps its pixels; one
    // that is not square is stretched to the side.
    kit::Result<std::string> png = (image.width == e.side && image.height == e.side)
                                       ? picture::encode_png(image)
                                       : picture::encode_png(picture::lanczos3(image, e.side, e.side));
    if (!png) return kit::fail(std::move(png.error()).context("编码图标失败"));
    body += e.type;
    // The length counts the eight bytes of type and length as well: a PNG of 100 bytes writes 108.
    put32(body, static_cast<std::uint32_t>(png->size() + 8));
    body += *png;
  }
  std::string out = "icns";
  // Counts its own eight bytes too, so it equals the size of the whole file.
  put32(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

std::mutex& pin_lock() {
  static std::mutex mu;
  return mu;
}

// The picture, the home folder and the tokens are all checked before the old bundle is removed, so
// a request refused for one of them leaves an existing launcher as it was. The mutex is taken here
// and is not recursive: a caller must not hold pin_lock() already.
kit::Result<fs::path> pin_session_launcher(const WorkspaceEnv& env, std::string_view session, std::string_view name,
                                           std::string_view icon_data) {
  if (!shell::is_valid_session_id(session)) return kit::fail("会话 id 不对");
  std::lock_guard lock(pin_lock());
  auto png = decode_icon_data(icon_data);
  if (!png) return kit::fail(std::move(png.error()));
  const std::string cleaned = clean_launcher_name(name);
  const char* home = std::getenv("HOME");
  if (!home) return kit::fail("找不到主目录");
  const fs::path desktop = fs::path(home) / "Desktop";
  auto image = decode_icon_png(*png);
  if (!image) return kit::fail(std::move(image.error()));
  auto icns = build_icns(*image);
  if (!icns) return kit::fail(std::move(icns.error()));
  if (!launcher_token(env.app_identifier) || !launcher_token(session) || !launcher_token(kLauncherScheme))
    return kit::fail("启动器参数不对");
  auto bundle = choose_bundle(desktop, cleaned, session);
  if (!bundle) return kit::fail(std::move(bundle.error()));

  std::error_code ec;
  // Looks at the entry itself, not through a link: a link with a missing target counts as free in
  // choose_bundle and still has to go before folders can be made. remove_all deletes a link
  // without following it.
  if (fs::exists(fs::symlink_status(*bundle, ec))) {
    fs::remove_all(*bundle, ec);
    if (ec) return kit::fail(system_error("覆盖旧的启动器失败", ec));
  }
  const fs::path contents = *bundle / "Contents";
  // Missing parents are created too, so the Desktop folder need not exist yet.
  for (const auto& dir : {contents / "MacOS", contents / "Resources"}) {
    fs::create_directories(dir, ec);
    if (ec) return kit::fail(system_error(fmt::format("create {}", text_of(dir)), ec));
  }
  const std::string script = build_launcher_script(cleaned, env.app_identifier, session, kLauncherScheme);
  if (auto s = write_file(contents / "Info.plist", launcher_plist(cleaned, env.app_identifier, session), 0644); !s)
    return kit::fail(std::move(s.error()));
  if (auto s = write_file(contents / "PkgInfo", "APPL????", 0644); !s) return kit::fail(std::move(s.error()));
  if (auto s = write_file(contents / "Resources" / "icon.icns", *icns, 0644); !s) return kit::fail(std::move(s.error()));
  // This is the file CFBundleExecutable names, and it needs the execute bits to be run.
  if (auto s = write_file(contents / "MacOS" / "virelo-session", script, 0755); !s) return kit::fail(std::move(s.error()));

  // Finder notices a new bundle once its folder is touched; whether that works is not ours.
  kit::ProcessOptions touch;
  touch.program = platform::system_path("/usr/bin/touch").native();
  touch.args = {bundle->native()};
  (void)kit::run_process(touch, std::chrono::seconds(5));

  VLOG_INFO(kTarget, "pinned session {} to {}", session, text_of(*bundle));
  return *bundle;
}

namespace {

// Checks the arguments first, then does the decoding and disk work on the runtime's blocking pool.
// The job holds its own copy of env, which keeps it alive until the job ends.
kit::asio::awaitable<CommandResult> cmd_pin(Env env, CommandArgs args) {
  auto id = args.text("threadId");
  if (!id) co_return app::reject(id.error());
  auto name = args.text("name");
  if (!name) co_return app::reject(name.error());
  auto png = args.text("png");
  if (!png) co_return app::reject(png.error());
  auto job = [env, id = std::move(*id), name = std::move(*name), png = std::move(*png)] {
    return pin_session_launcher(*env, id, name, png);
  };
  // Stays empty only when blocking threw; a value inside can still be a refusal from
  // pin_session_launcher.
  std::optional<kit::Result<fs::path>> pinned;
  std::string failure;
  try {
    pinned = co_await env->runtime->blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!pinned) co_return app::reject(fmt::format("钉到桌面出错了：{}", failure));
  if (!*pinned) co_return app::reject(pinned->error().chain());
  co_return app::reply(kit::Json(text_of(**pinned)));
}

// The title is set before the picture is decoded, so a bad picture is reported while the new title
// stays.
kit::asio::awaitable<CommandResult> cmd_identity(Env env, CommandArgs args) {
  auto title = args.text("title");
  if (!title) co_return app::reject(title.error());
  auto png = args.optional_text("png");
  if (!png) co_return app::reject(png.error());
  const std::string label = args.window_label();
  if (!shell::is_session_window_label(label)) co_return app::reject("不是会话窗口");
  if (!env->set_window_title || !env->set_window_icon) co_return app::reject("没有窗口");
  if (auto s = env->set_window_title(label, kit::utf8_prefix(*title, 120)); !s) co_return app::reject(s.error().chain());
  // No picture was sent: the title alone is the whole request.
  if (!*png) co_return app::reply_null();
  // The picture is the page's: decoded (dimensions first) on the pool, then handed to the
  // window as a PNG of our own.
  auto job = [data = std::move(**png)]() -> kit::Result<std::string> {
    auto bytes = decode_icon_data(data);
    if (!bytes) return kit::fail(std::move(bytes.error()));
    auto image = decode_icon_png(*bytes);
    if (!image) return kit::fail(std::move(image.error()));
    return picture::encode_png(*image);
  };
  auto icon = co_await env->runtime->blocking(std::move(job));
  if (!icon) co_return app::reject(icon.error().chain());
  if (auto s = env->set_window_icon(label, std::move(*icon)); !s) co_return app::reject(s.error().chain());
  co_return app::reply_null();
}

}  // namespace

// The coroutines take env by value, so a running command owns it and does not depend on the row or
// its lambda.
app::CommandRows launcher_command_rows(Env e) {
  app::CommandRows rows;
  rows.push_back(app::async_row("session_pin", [e](CommandArgs args) { return cmd_pin(e, std::move(args)); }));
  rows.push_back(app::async_row("session_identity", [e](CommandArgs args) { return cmd_identity(e, std::move(args)); }));
  return rows;
}

}  // namespace workspace
