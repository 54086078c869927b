#include "service/test_util.h"

#include "kit/testing/testing.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace service::testing {

namespace fs = std::filesystem;

fs::path service_binary() { return VIRELO_TEST_BIN_DIR "/virelo-service"; }
fs::path core_binary() { return VIRELO_TEST_BIN_DIR "/sing-box"; }

ServiceDirFixture::ServiceDirFixture() : dir_(tmp_.path() / "service") {
  fs::create_directories(dir_ / "work");
  ::setenv("VIRELO_SERVICE_DIR", dir_.c_str(), 1);
}

ServiceDirFixture::~ServiceDirFixture() { ::unsetenv("VIRELO_SERVICE_DIR"); }

void ServiceDirFixture::install_core() const {
  fs::copy_file(core_binary(), dir_ / "sing-box", fs::copy_options::overwrite_existing);
  fs::permissions(dir_ / "sing-box", fs::perms(0755));
}

void ServiceDirFixture::install_script_core(const std::string& body) const {
  {
    std::ofstream out(dir_ / "sing-box", std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  fs::permissions(dir_ / "sing-box", fs::perms(0755));
}

kit::Json core_config(const kit::Json& test) {
  return kit::Json{
      {"log", {{"level", "info"}}},
      {"inbounds", kit::Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}})},
      {"outbounds", kit::Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
      {"virelo_test", test},
  };
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, bool close_write,
                         std::chrono::milliseconds limit) {
  int fd = kit::testing::connect_loopback(port);
  if (fd < 0) return "<connect failed>";
  std::thread sender([&] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
    if (close_write) ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);  // ends a sender still blocked
  sender.join();
  ::close(fd);
  return got;
}

bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<int> pids_of(const fs::path& exe) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    fs::path target = fs::read_symlink(e.path() / "exe", lec);
    if (lec) continue;
    std::string t = target.string();
    if (t.ends_with(" (deleted)")) t.resize(t.size() - 10);
    if (t == exe.string() && process_alive(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

CliResult run_cli(const std::vector<std::string>& args, bool as_nobody) {
  kit::testing::TempDir outputs;
  ::chmod(outputs.path().c_str(), 0777);
  const fs::path out = outputs / "out", err = outputs / "err";
  std::string program = service_binary().string();
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (as_nobody && !kit::testing::drop_to_nobody()) ::_exit(120);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  CliResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = kit::testing::slurp(out);
  r.err = kit::testing::slurp(err);
  return r;
}

}  // namespace service::testing
