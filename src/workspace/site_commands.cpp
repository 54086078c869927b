// The site commands: site_prepare, site_list, site_data, site_delete and site_publish with its
// "site://progress" events. Errors answer as their whole chain.
#include <algorithm>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "kit/fs.h"
#include "kit/log.h"
#include "workspace/sites.h"
#include "workspace/text_of.h"

namespace workspace {

namespace {

using app::CommandArgs;
using app::CommandResult;
using Env = std::shared_ptr<const WorkspaceEnv>;
using kit::asio::awaitable;

// Answers the site commands by checking their arguments, calling the site service and turning the
// outcome into a reply or a rejection. Listing, reading data and deleting are one request each and
// share answer. Publishing is a sequence on one shared connection: prepare the folder, create the
// site, announce the files, upload them, publish. The id from the second step and the version from
// the third go into the later requests, so the order is fixed. Failures travel as kit::Result and
// become rejections in the command functions and answer.
constexpr const char* kTarget = "virelo::workspace::sites";
constexpr std::chrono::seconds kReadLimit{20};
constexpr std::chrono::seconds kWriteLimit{30};

// prepare_site on the blocking pool; a failed task is an error with its own text.
awaitable<kit::Result<PreparedSite>> prepare_on_pool(Env env, std::string target) {
  auto job = [target = std::move(target)] { return prepare_site(kit::expand_home(target)); };
  try {
    auto prepared = co_await env->runtime->blocking(std::move(job));
    co_return prepared;
  } catch (const std::exception& e) {
    co_return kit::fail(e.what());
  }
}

awaitable<CommandResult> cmd_prepare(Env env, CommandArgs args) {
  auto target = args.text("target");
  if (!target) co_return app::reject(target.error());
  auto preparing = prepare_on_pool(env, std::move(*target));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return app::reject(prepared.error().chain());
  co_return app::reply(prepared_site_json(*prepared));
}

// Sends one request and turns its outcome into a command result. The address arrives as a Result
// so callers can pass on what sites_api_url gave them unchecked: a failure in it is rejected here
// before anything is sent. With null_answer the value of a successful reply is dropped.
awaitable<CommandResult> answer(Env env, std::string method, kit::Result<std::string> url, SitesBody body,
                                std::chrono::milliseconds limit, bool null_answer) {
  if (!url) co_return app::reject(url.error().chain());
  auto sending = sites_request(env, std::move(method), std::move(*url), std::move(body), limit);
  auto value = co_await std::move(sending);
  if (!value) co_return app::reject(value.error().chain());
  if (null_answer) co_return app::reply_null();
  co_return app::reply(*value);
}

awaitable<CommandResult> cmd_list(Env env, CommandArgs /*args*/) {
  auto asking = answer(env, "GET", sites_api_url({"sites"}), {}, kReadLimit, false);
  co_return co_await std::move(asking);
}

awaitable<CommandResult> cmd_data(Env env, CommandArgs args) {
  auto id = args.text("id");
  if (!id) co_return app::reject(id.error());
  auto set = args.optional_text("set");
  if (!set) co_return app::reject(set.error());
  auto limit = args.optional_unsigned_int("limit");
  if (!limit) co_return app::reject(limit.error());
  // The parsed value can be larger than the u32 accepted here: 4294967295 passes and 4294967296 is
  // rejected.
  if (*limit && **limit > std::numeric_limits<std::uint32_t>::max())
    co_return app::reject(fmt::format("invalid args `limit` for command `site_data`: {} is out of range for u32", **limit));
  auto before = args.optional_signed_int("before");
  if (!before) co_return app::reject(before.error());
  if (!site_token_form(*id)) co_return app::reject("网站编号不对");
  std::vector<std::string> segments{"sites", *id, "data"};
  if (*set) segments.push_back(**set);
  auto url = sites_api_url(segments);
  // A failed address skips the query and goes on to answer, which rejects it.
  if (url) {
    auto query = site_data_query(*limit, *before);
    if (!query.empty()) *url += "?" + query;
  }
  auto asking = answer(env, "GET", std::move(url), {}, kReadLimit, false);
  co_return co_await std::move(asking);
}

awaitable<CommandResult> cmd_delete(Env env, CommandArgs args) {
  auto id = args.text("id");
  if (!id) co_return app::reject(id.error());
  if (!site_token_form(*id)) co_return app::reject("网站编号不对");
  auto asking = answer(env, "DELETE", sites_api_url({"sites", *id}), {}, kWriteLimit, true);
  co_return co_await std::move(asking);
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The reply's member `key` when it is a site id or version, else none.
std::optional<std::string> token_member(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  // The string check has to come before get_ref, which throws on another type. The form check
  // matters because the result goes into later request paths and, for the version, a query.
  if (it == reply.end() || !it->is_string() || !site_token_form(it->get_ref<const std::string&>())) return std::nullopt;
  return it->get<std::string>();
}

// The parsed arguments of site_publish. Absent files mean everything prepared is published; absent
// public_sets go out as null, which differs from an empty list.
struct PublishArgs {
  std::optional<std::string> thread;
  std::string target;
  std::optional<std::vector<std::string>> public_sets;
  std::optional<std::string> title;
  std::optional<std::vector<Confirmed>> files;
};

// Uploads the files one after another and returns at the first failure, so the publish request is
// sent only after every chosen file was accepted.
awaitable<kit::Result<nlohmann::ordered_json>> publish(Env env, PublishArgs a) {
  // The folder is walked again here, so confirmed files are matched against the disk as it is now
  // and not as an earlier site_prepare saw it.
  auto preparing = prepare_on_pool(env, a.target);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return kit::fail(std::move(prepared.error()));

  std::vector<SiteFile> chosen = prepared->files;
  if (a.files) {
    auto matched = match_confirmed_files(prepared->files, *a.files);
    if (!matched) co_return kit::fail(std::move(matched.error()));
    chosen = std::move(*matched);
  }
  // These are the sizes found while preparing; the size check before each upload keeps the total
  // equal to the file bytes sent.
  std::uint64_t total = 0;
  for (const auto& f : chosen) total += f.size;

  // One connection carries the whole publication where the service keeps it open: 300 files
  // are not 300 connections and TLS handshakes.
  auto connections = net::ConnectionShare::make();
  auto create_url = sites_api_url({"sites"});
  if (!create_url) co_return kit::fail(std::move(create_url.error()));
  nlohmann::ordered_json create;
  create["thread"] = text_or_null(a.thread);
  create["title"] = text_or_null(a.title);
  auto creating = sites_request(env, "POST", *create_url, std::move(create), kWriteLimit, connections);
  auto created = co_await std::move(creating);
  if (!created) co_return kit::fail(std::move(created.error()));
  auto id = token_member(*created, "id");
  if (!id) co_return kit::fail("网页服务回的不对");

  auto upload_url = sites_api_url({"sites", *id, "upload"});
  if (!upload_url) co_return kit::fail(std::move(upload_url.error()));
  nlohmann::ordered_json upload;
  // Built from the same list as the uploads below, so paths, sizes and count agree with what
  // follows.
  auto manifest = nlohmann::ordered_json::array();
  for (const auto& f : chosen) {
    nlohmann::ordered_json row;
    row["path"] = f.relative;
    row["size"] = f.size;
    manifest.push_back(std::move(row));
  }
  upload["files"] = std::move(manifest);
  upload["public"] = a.public_sets ? nlohmann::ordered_json(*a.public_sets) : nlohmann::ordered_json(nullptr);
  upload["title"] = text_or_null(a.title);
  auto starting = sites_request(env, "POST", *upload_url, std::move(upload), kWriteLimit, connections);
  auto started = co_await std::move(starting);
  if (!started) co_return kit::fail(std::move(started.error()));
  auto version = token_member(*started, "version");
  if (!version) co_return kit::fail("网页服务回的不对");

  std::size_t n = 0;
  for (const auto& f : chosen) {
    ++n;
    auto read = [path = f.full] { return kit::read_file(path); };
    // A read error and an exception from the pool both leave this without a value and set cause,
    // so one check below covers them. An empty file still holds a value.
    std::optional<std::string> bytes;
    std::string cause;
    try {
      auto got = co_await env->runtime->blocking(std::move(read));
      if (got) {
        bytes = std::move(*got);
      } else {
        cause = got.error().error.chain();
      }
    } catch (const std::exception&) {
      cause = "background task failed";
    }
    if (!bytes) co_return kit::fail(kit::Error(cause).context(fmt::format("读不了 {}", text_of(f.full))));
    // The manifest already gave the service this size. A page announced as 120 bytes and now 130
    // stops the publication here.
    if (bytes->size() != f.size) co_return kit::fail(fmt::format("「{}」在发布的时候被改了，再发布一次", f.relative));
    std::vector<std::string> segments{"sites", *id, "files"};
    // Splits the relative path at its slashes: "img/a.png" gives "img", then start is 4 and no
    // slash is left, so "a.png" is added and the loop ends. Without a slash the whole name is one
    // segment.
    for (std::size_t start = 0;;) {
      auto slash = f.relative.find('/', start);
      segments.push_back(f.relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    auto put_url = sites_api_url(segments);
    if (!put_url) co_return kit::fail(std::move(put_url.error()).context(fmt::format("「{}」没传上", f.relative)));
    auto putting = sites_request(env, "PUT", fmt::format("{}?v={}", *put_url, *version),
                                 net::HttpBody{"application/octet-stream", std::move(*bytes)}, put_limit(f.size), connections);
    auto put = co_await std::move(putting);
    if (!put) co_return kit::fail(std::move(put.error()).context(fmt::format("「{}」没传上", f.relative)));
    // Sent after the upload succeeded, so done counts finished files; the second of three gives
    // {"done":2,"total":3}. The env may have no emit.
    if (env->emit) env->emit("site://progress", fmt::format(R"({{"done":{},"total":{}}})", n, chosen.size()));
  }

  auto publish_url = sites_api_url({"sites", *id, "publish"});
  if (!publish_url) co_return kit::fail(std::move(publish_url.error()));
  nlohmann::ordered_json body;
  body["version"] = *version;
  auto publishing = sites_request(env, "POST", *publish_url, std::move(body), kWriteLimit, connections);
  auto published = co_await std::move(publishing);
  if (!published) co_return kit::fail(std::move(published.error()));
  if (!published->is_object()) co_return kit::fail("网页服务回的不对");
  auto url = published->find("url");
  if (url == published->end() || !url->is_string()) co_return kit::fail("网页服务回的不对");
  std::string address = url->get<std::string>();
  // The trailing slash is required because the link's segments are appended directly below.
  if (!address.starts_with("https://") || !address.ends_with("/")) co_return kit::fail("网页服务回的不对");
  // The site is already published by now, so a missing list or one with other types in it only
  // leaves this empty and is no failure.
  std::vector<std::string> public_sets;
  if (auto sets = published->find("public_sets"); sets != published->end() && sets->is_array()) {
    bool strings = std::all_of(sets->begin(), sets->end(), [](const nlohmann::json& s) { return s.is_string(); });
    if (strings)
      for (const auto& s : *sets) public_sets.push_back(s.get<std::string>());
  }
  // link is set only when the target is a page other than index.html in a folder that has its own
  // index.html; otherwise the bare address is enough.
  if (!prepared->link.empty()) address += encode_link_segments(prepared->link);

  VLOG_INFO(kTarget, "sites: published {} ({} files, {} bytes)", *id, chosen.size(), total);
  nlohmann::ordered_json out;
  out["id"] = *id;
  out["url"] = address;
  out["files"] = chosen.size();
  out["bytes"] = total;
  out["public_sets"] = public_sets;
  co_return out;
}

// All arguments are parsed before any disk or network work, and the first bad one in this order is
// the one reported.
awaitable<CommandResult> cmd_publish(Env env, CommandArgs args) {
  PublishArgs a;
  auto thread = args.optional_text("thread");
  if (!thread) co_return app::reject(thread.error());
  auto target = args.text("target");
  if (!target) co_return app::reject(target.error());
  auto public_sets = args.optional_texts("public");
  if (!public_sets) co_return app::reject(public_sets.error());
  auto title = args.optional_text("title");
  if (!title) co_return app::reject(title.error());
  auto files = args.optional_records<Confirmed>("files", confirmed_from_value);
  if (!files) co_return app::reject(files.error());
  a.thread = std::move(*thread);
  a.target = std::move(*target);
  a.public_sets = std::move(*public_sets);
  a.title = std::move(*title);
  a.files = std::move(*files);
  auto publishing = publish(env, std::move(a));
  auto out = co_await std::move(publishing);
  if (!out) co_return app::reject(out.error().chain());
  co_return app::reply(*out);
}

}  // namespace

// Each handler holds its own shared pointer to the env, so the env lives as long as the rows do.
// The inner lambda captures by value because it runs after this function has returned.
app::CommandRows site_command_rows(Env e) {
  app::CommandRows rows;
  auto row = [&](const char* name, auto body) {
    rows.push_back(app::async_row(name, [e, body](CommandArgs args) { return body(e, std::move(args)); }));
  };
  row("site_prepare", cmd_prepare);
  row("site_list", cmd_list);
  row("site_data", cmd_data);
  row("site_delete", cmd_delete);
  row("site_publish", cmd_publish);
  return rows;
}

}  // namespace workspace
