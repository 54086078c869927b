/*
 * Makes random names and printable paths, and runs a child process to its end while gathering its
 * output.
 */
#include "assistant/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kit/codec.h"
#include "kit/text.h"

namespace assistant {

namespace fs = std::filesystem;

// The kit call counts bytes, at two digits each: a count of 2 asks for 16 bytes and gives 32
// digits.
std::string random_hex_name(std::size_t count) { return kit::random_hex(8 * count); }

std::string path_text(const fs::path& path) { return kit::utf8_lossy(path.native()); }

kit::Result<ChildOutput> run_to_end(const kit::ProcessOptions& options) {
  auto child = kit::Process::spawn(options);
  if (!child) return kit::fail(std::move(child.error()));
  ChildOutput result;
  int out = child->take_stdout(), err = child->take_stderr();
  char buf[8192];
  // Both pipes are watched together, since a child blocked on one full pipe would never close the
  // other. A pipe not captured is negative and skipped.
  while (out >= 0 || err >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Any event leads to a read, as a hang-up may come without POLLIN; the read then returns 0
      // and the pipe is closed.
      if (!fds[i].revents) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::string& sink = fds[i].fd == out ? result.out : result.err;
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      ::close(fds[i].fd);
      (fds[i].fd == out ? out : err) = -1;
    }
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  auto status = child->wait();
  if (status) result.status = *status;
  return result;
}

}  // namespace assistant
