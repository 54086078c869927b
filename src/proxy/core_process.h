// The core run by the application itself in system-proxy mode: where its executable is, its
// `check`, `version` and `run` invocations, its output carried into the log ring, its stop,
// and the clean-up of cores an earlier run left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"
#include "kit/process.h"
#include "kit/guarded.h"
#include "proxy/proxy.h"

namespace proxy {

// The 1000-line ring in memory.
class MemoryLogRing final : public LogLines {
 public:
  static constexpr std::size_t kCapacity = 1000;
  void push(std::string line) override;
  std::vector<std::string> last(std::size_t n) const override;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

void push_log_line(LogLines& ring, std::string line);

// "sing-box" beside the running program. Errors: "current_exe", "无法定位程序目录",
// "内核文件缺失：{path}（请重新安装）".
kit::Result<std::filesystem::path> core_binary_path();
// The same lookup in a given program directory.
kit::Result<std::filesystem::path> core_binary_in(const std::filesystem::path& program_dir);

// Stops every process whose executable is `core_path` (canonicalised), except this process:
// SIGTERM, up to 3 s, then SIGKILL. Never fails; logs how many it stopped.
std::size_t kill_leftover_cores_at(const std::filesystem::path& core_path, kit::Clock& clock = kit::real_clock());

// "check -c CONFIG -D DIR". Errors: "无法运行内核" (cause: the system error),
// "配置校验失败：{last 4 lines}".
kit::Status check_core_config(const std::filesystem::path& core, const std::filesystem::path& config,
                              const std::filesystem::path& work_dir);
// "version": the third word of the first output line ("sing-box version 1.2.3" gives "1.2.3").
kit::Result<std::string> read_core_version(const std::filesystem::path& core);
// "run -c CONFIG -D DIR --disable-color" with both output streams going to the ring as
// "[core] " lines. Error: "无法启动内核进程".
kit::Result<kit::Process> start_local_core(const std::filesystem::path& core, const std::filesystem::path& config,
                                        const std::filesystem::path& work_dir, std::shared_ptr<LogLines> ring);
// The body of one reader thread: every line to the end of the stream, invalid UTF-8 replaced
// (closing the pipe early would make the core's next write raise SIGPIPE). Closes fd.
void core_output_reader(std::shared_ptr<LogLines> ring, int fd);
// SIGTERM, polls every 50 ms, SIGKILL after 3 s. Blocking.
void stop_local_core(kit::Process core, kit::Clock& clock = kit::real_clock());

}  // namespace proxy
