// open and touch. open records what it was asked to open (the call log has the arguments)
// and refuses a file that does not exist, as the real tool does; no browser or Finder starts
// here. With "-b ID" for a bundle listed in open.json,
//
//   {"bundles": {"com.virelo.desktop": "/abs/path/virelo-desktop"}}
//
// it starts that program, detached in a session of its own as a launched application is,
// with the links given or with what follows "--args"; its output goes to
// open-<ID>.log and the start to launched.log ({"bundle", "program", "argv", "pid",
// "time_ms"} per line), both under var/standin. touch does what touch does.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "state.h"
#include "tools.h"

extern char** environ;

namespace standin {
namespace {

// "https://...", "x-apple.systempreferences:...", "virelo-desktop://...".
bool looks_like_url(const std::string& s) {
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t k = 1; k < colon; ++k) {
    char c = s[k];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}


// The program open.json names for a bundle id: empty when none is listed, an error when the
// file or the entry is not usable.
std::expected<std::string, std::string> bundle_program(const Context& ctx, const std::string& id) {
  auto doc = read_json(ctx.state / "open.json", Json::object());
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object() || !doc->contains("bundles")) return std::string();
  const Json& bundles = (*doc)["bundles"];
  if (!bundles.is_object()) return std::unexpected("open.json: \"bundles\" must be an object");
  auto it = bundles.find(id);
  if (it == bundles.end()) return std::string();
  if (!it->is_string() || !it->get<std::string>().starts_with('/'))
    return std::unexpected("open.json: the program of " + id + " must be an absolute path");
  return it->get<std::string>();
}

// Starts `program` with `argv` in a session of its own, not waiting for it; the pid or errno.
std::expected<pid_t, int> launch(const Context& ctx, const std::string& id, const std::string& program,
                                 const std::vector<std::string>& argv) {
  std::vector<std::string> words{program};
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> cargv;
  for (auto& w : words) cargv.push_back(w.data());
  cargv.push_back(nullptr);
  std::string name = id;  // a file name whatever the id holds
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  const std::string log = (ctx.state / ("open-" + name + ".log")).string();
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::posix_spawn_file_actions_adddup2(&fa, 1, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, cargv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace

int open_main(const Context& ctx, Args args) {
  std::string bundle;
  std::vector<std::string> links, app_args;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--args") {  // the rest goes to the application
      app_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a == "-a" || a == "-b") {
      if (a == "-b" && i + 1 < args.size()) bundle = args[i + 1];
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;  // -R, -n, -g, -W, ...
    links.push_back(a);
    if (looks_like_url(a)) continue;
    std::error_code ec;
    if (!std::filesystem::exists(a, ec)) {
      std::cerr << "The file " << std::filesystem::absolute(a).string() << " does not exist." << std::endl;
      return 1;
    }
  }
  if (bundle.empty()) return 0;
  auto program = bundle_program(ctx, bundle);
  if (!program) return internal_error("open", program.error());
  if (program->empty()) {
    std::cerr << "Unable to find application with bundle identifier " << bundle << "." << std::endl;
    return 1;
  }
  std::vector<std::string> argv = links;
  argv.insert(argv.end(), app_args.begin(), app_args.end());
  auto pid = launch(ctx, bundle, *program, argv);
  if (!pid) {
    std::cerr << "The application " << *program << " cannot be opened: " << std::strerror(pid.error()) << std::endl;
    return 1;
  }
  using namespace std::chrono;
  Json entry = {{"bundle", bundle}, {"program", *program}, {"argv", argv}, {"pid", *pid},
                {"time_ms", duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()}};
  StateLock lock(ctx.state);
  std::ofstream(ctx.state / "launched.log", std::ios::app) << dump_line(entry) << "\n";
  return 0;
}

int touch_main(const Context&, Args args) {
  bool create = true;
  int status = 0;
  for (const std::string& a : args) {
    if (a == "-c") {
      create = false;
      continue;
    }
    if (a.starts_with("-")) continue;
    if (::utimensat(AT_FDCWD, a.c_str(), nullptr, 0) == 0) continue;
    if (errno == ENOENT && create) {
      int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::close(fd);
        continue;
      }
    } else if (errno == ENOENT) {
      continue;
    }
    std::cerr << "touch: " << a << ": " << std::strerror(errno) << std::endl;
    status = 1;
  }
  return status;
}

}  // namespace standin
