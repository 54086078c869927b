// site_publish of 300 files, 20 MiB in all, against the site service double on loopback: the
// whole command (the re-scan, create, upload manifest, 300 PUTs, publish) beside curl's command
// line doing the same requests with the same bytes, run after run, medians of both.
// Usage: workspace_publish_bench [RUNS] (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/testing/testbed.h"
#include "command/command.h"
#include "kit/json.h"
#include "kit/process.h"
#include "kit/runtime.h"
#include "kit/testing/testing.h"
#include "workspace/workspace.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Compares the site_publish command with two curl baselines that send the same files to the same
// server. main writes the site, starts the service double as a child process, learns its address
// from the first line it prints, and finds the two command rows by name. site_prepare comes first,
// because its file list is input to both sides. It is then timed alone, after which each round
// runs site_publish, curl with one connection for the files and curl with a connection for each
// file. The report gives medians, and the server is stopped last.
constexpr const char* kToken = "bench-token";
constexpr int kFiles = 300;
// 299 × 70,100 = 20,959,900 bytes, which leaves 11,620 bytes of the 20 MiB for index.html.
constexpr std::size_t kFileBytes = 70'100;  // 299 of them and index.html: just under 20 MiB

// Sorts its own copy, so the caller's values stay in round order. An even count averages the
// middle two: 10, 20, 30, 50 give 25. v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The site: index.html and 299 pictures of incompressible bytes.
std::uint64_t write_site(const fs::path& site) {
  fs::create_directories(site / "img");
  std::uint64_t total = 0;
  std::ofstream(site / "index.html") << "<!doctype html><title>bench</title><form method=post action=\"/_api/data/votes\"></form>\n";
  total += fs::file_size(site / "index.html");
  // The generator below needs a start other than zero, since shifts and exclusive-ors of zero stay
  // zero. A fixed start gives the same site on every run.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  std::string bytes(kFileBytes, '\0');
  for (int i = 1; i < kFiles; ++i) {
    for (auto& c : bytes) {
      // x runs on from one picture to the next, so their contents differ.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    std::ofstream(site / "img" / fmt::format("p{:03}.png", i), std::ios::binary) << bytes;
    total += bytes.size();
  }
  return total;
}

// Starts one curl process for each call. Addresses are formed by plain joining, as in api +
// "sites", so api has to end with its slash.
struct Curl {
  std::string api;
  // A failed result means that curl could not be run to its end. An HTTP error shows as a non-zero
  // exit status, through --fail, so callers check both.
  kit::Result<kit::RunResult> run(std::vector<std::string> args) const {
    kit::ProcessOptions o;
    o.program = "/usr/bin/curl";
    o.args = {"-sS", "--fail", "--noproxy", "*", "-H", fmt::format("Authorization: Bearer {}", kToken)};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return kit::run_process(o, std::chrono::minutes{5});
  }
  // POSTs a JSON body and answers the member `key` of the reply, or "" on any failure.
  std::string post(const std::string& path, const nlohmann::json& body, const char* key) const {
    auto r = run({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump(), api + path});
    if (!r || !r->status.success()) return "";
    auto j = kit::parse_json(r->out);
    // Looking up a missing member of this non-const object inserts a null, which is not a string,
    // so a reply without key also ends in "".
    return j && j->is_object() && (*j)[key].is_string() ? (*j)[key].get<std::string>() : "";
  }
};

// The same requests as site_publish, by curl: create and the manifest, then every file in one
// curl process (one connection, as a tool that knows its job would), then publish.
bool curl_publish(const Curl& curl, const fs::path& site, const std::vector<std::pair<std::string, std::uint64_t>>& files,
                  const fs::path& config, bool fresh_connections) {
  // Each request needs the answer to an earlier one: the id goes into all later addresses, the
  // version into the file addresses and the publish body.
  auto id = curl.post("sites", {{"thread", "bench-curl"}, {"title", nullptr}}, "id");
  if (id.empty()) return false;
  nlohmann::json manifest = nlohmann::json::array();
  for (const auto& [p, size] : files) manifest.push_back({{"path", p}, {"size", size}});
  auto version = curl.post(fmt::format("sites/{}/upload", id), {{"files", manifest}, {"public", nullptr}, {"title", nullptr}}, "version");
  if (version.empty()) return false;
  {
    // The enclosing block closes the file, and so writes it out in full, before curl reads it.
    std::ofstream k(config);
    k << "header = \"Content-Type: application/octet-stream\"\n";
    // As site_publish does: a connection of its own for every file.
    if (fresh_connections) k << "header = \"Connection: close\"\n";
    // The header lines above hold for all transfers, while each upload-file, url and output group
    // describes one. Paths go in as they are, which works for names such as img/p001.png that need
    // no escaping.
    for (const auto& [p, size] : files)
      k << fmt::format("upload-file = \"{}\"\nurl = \"{}sites/{}/files/{}?v={}\"\noutput = \"/dev/null\"\n", (site / p).string(), curl.api,
                       id, p, version);
  }
  auto put = curl.run({"-K", config.string()});
  if (!put || !put->status.success()) {
    std::fprintf(stderr, "curl PUTs failed: %s\n", put ? put->err.c_str() : put.error().chain().c_str());
    return false;
  }
  // post gives "" for every kind of failure, so a url in the reply is the sign of success.
  return !curl.post(fmt::format("sites/{}/publish", id), {{"version", version}}, "url").empty();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and the lower bound lifts that to 3: "x" and "1"
  // both give 3 runs, "7" gives 7. The medians therefore have at least three values.
  int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
  // Writing to a pipe or socket whose other end has closed then returns an error, where the signal
  // would end the process.
  kit::ignore_sigpipe();
  kit::testing::TempDir tmp("virelo-bench-publish");
  const fs::path site = tmp.path() / "site";
  const std::uint64_t bytes = write_site(site);

  kit::ProcessOptions o;
  o.program = VIRELO_NODE;
  // Port 0 lets the system choose a free port, which is why the address has to be read back from
  // the double.
  o.args = {VIRELO_TESTBED_SITES, "--port", "0", "--token", kToken, "--exit-with-stdin"};
  o.pipe_stdin = true;
  o.capture_stderr = false;
  auto server = kit::Process::spawn(o);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().chain().c_str());
    return 2;
  }
  auto line = backend::testing::read_first_line(server->stdout_fd(), std::chrono::seconds{30});
  // A failed read becomes a failed parse, so one check covers both. If start holds a value in that
  // check, the line was JSON without an api string, and the line itself is printed.
  auto start = line ? kit::parse_json(*line) : kit::Result<nlohmann::json>(kit::fail(line.error()));
  if (!start || !(*start)["api"].is_string()) {
    std::fprintf(stderr, "the site double did not start: %s\n", start ? line->c_str() : start.error().chain().c_str());
    return 2;
  }
  const std::string api = (*start)["api"].get<std::string>();
  ::setenv("VIRELO_SITES_API", api.c_str(), 1);

  kit::Runtime rt{2, 4};
  // Made after VIRELO_SITES_API is set, so the double's address is in place before any command
  // runs.
  auto env = workspace::make_workspace_env(tmp.path() / "data");
  env->runtime = &rt;
  env->backend.app_version = "0.0.0-bench";
  env->backend.account = [] {
    backend::Account a;
    // The same token the double was started with and curl sends.
    a.token = kToken;
    return std::optional<backend::Account>(a);
  };
  env->backend.connected_port = [] { return std::optional<std::uint16_t>(); };
  std::uint64_t events = 0;
  env->emit = [&](std::string_view, std::string) { ++events; };
  auto rows = workspace::workspace_command_rows(env);
  // This iterator and the next point into rows, which must stay unchanged as long as they are
  // used.
  auto publish_row = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.name == "site_publish"; });
  auto prepare_row = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.name == "site_prepare"; });
  // Blocks until the row's coroutine has finished on rt, so a clock read before and after covers
  // the whole command.
  auto call = [&](const app::CommandRow& row, kit::Json args) {
    return kit::testing::run_to_completion(rt, row.async(app::CommandArgs(row.name, std::move(args), "main")));
  };

  // The confirmed list, as the front end sends it back from site_prepare.
  auto prepared = call(*prepare_row, {{"target", site.string()}});
  if (!prepared) {
    std::fprintf(stderr, "site_prepare: %s\n", prepared.error().c_str());
    return 1;
  }
  auto files_json = kit::parse_json(prepared->text).value()["files"];
  // The list is kept in two forms: the JSON goes back to site_publish unchanged, the pairs feed
  // curl_publish.
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (const auto& f : files_json) files.emplace_back(f["path"].get<std::string>(), f["size"].get<std::uint64_t>());

  Curl curl{api};
  std::vector<double> ours, theirs, fresh, scans;
  for (int round = 0; round < runs; ++round) {
    auto t0 = Clock::now();
    if (!call(*prepare_row, {{"target", site.string()}})) return 1;
    // Timed apart from publishing to show how much of site_publish is the re-scan, a step the curl
    // runs do without.
    scans.push_back(ms_since(t0));
  }
  for (int round = 0; round < runs; ++round) {
    auto t0 = Clock::now();
    auto r = call(*publish_row, {{"thread", "bench-ours"}, {"target", site.string()}, {"public", nullptr}, {"title", nullptr}, {"files", files_json}});
    // Recorded before the result is checked, but a failure ends the program, so no failed run
    // reaches a median.
    ours.push_back(ms_since(t0));
    if (!r) {
      std::fprintf(stderr, "site_publish: %s\n", r.error().c_str());
      return 1;
    }
    t0 = Clock::now();
    // Four curl processes are started in here, for create, manifest, files and publish, and their
    // start-up is part of the time.
    if (!curl_publish(curl, site, files, tmp.path() / "curl.conf", false)) {
      std::fprintf(stderr, "the curl baseline failed\n");
      return 1;
    }
    theirs.push_back(ms_since(t0));
    t0 = Clock::now();
    if (!curl_publish(curl, site, files, tmp.path() / "curl.conf", true)) {
      std::fprintf(stderr, "the curl baseline failed\n");
      return 1;
    }
    fresh.push_back(ms_since(t0));
  }
  std::string each;
  for (std::size_t i = 0; i < ours.size(); ++i) each += fmt::format(" {:.0f}/{:.0f}", ours[i], theirs[i]);
  double a = median(ours), b = median(theirs), c = median(fresh);
  // Bytes divided by 1,000 and by milliseconds are MB/s: 20,000,000 bytes in 500 ms give 40. The
  // event count is the average of a run, rounded down.
  std::printf("%s", fmt::format("site: {} files, {} bytes ({:.1f} MiB); {} runs\n"
                                "runs, site_publish/curl in ms:{}\n"
                                "site_publish: median {:.0f} ms ({:.1f} MB/s, {} progress events a run); its re-scan alone "
                                "(site_prepare): median {:.1f} ms\n"
                                "curl, same requests and bytes, one connection: median {:.0f} ms ({:.1f} MB/s)\n"
                                "curl, a connection per request: median {:.0f} ms ({:.1f} MB/s)\n"
                                "ratio: site_publish takes {:.2f} times curl's time ({:.2f} times with a connection per request)\n",
                                files.size(), bytes, bytes / 1048576.0, runs, each, a, bytes / 1e3 / a, events / runs,
                                median(scans), b, bytes / 1e3 / b, c, bytes / 1e3 / c, a / b, a / c)
                        .c_str());
  // Closing the pipe comes first, since the double was started with --exit-with-stdin; terminate
  // follows with a limit of two seconds.
  server->close_stdin();
  server->terminate(std::chrono::milliseconds{2000});
  return 0;
}
