#include "assistant/tasks_store.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "kit/fs.h"
#include "kit/log.h"
#include "kit/text.h"

namespace assistant {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "virelo_desktop_lib::tasks";

bool is_task_list(const kit::Json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("tasks");
  return it != value.end() && it->is_array();
}

}  // namespace

fs::path tasks_file(const fs::path& data_dir) { return data_dir / "assistant-tasks.json"; }
fs::path tasks_temp_file(const fs::path& data_dir) { return data_dir / "assistant-tasks.json.tmp"; }

kit::Json empty_task_list() { return kit::Json{{"version", 1}, {"tasks", kit::Json::array()}}; }

kit::Result<kit::Json> tasks_load(const fs::path& data_dir, std::int64_t now, std::mutex& file_lock) {
  std::lock_guard lock(file_lock);
  const fs::path path = tasks_file(data_dir);
  auto text = kit::read_file(path);
  if (!text) {
    if (text.error().missing) return empty_task_list();
    return kit::fail(fmt::format("读不了定时任务清单：{}", text.error().error.chain()));
  }
  // Bytes that are not text are a read failure, not a corrupt list: the file stays untouched.
  if (!kit::valid_utf8(*text)) return kit::fail("读不了定时任务清单：stream did not contain valid UTF-8");

  // Duplicate members are taken as the parser takes them: the list is the front end's, and
  // refusing it would set a readable list aside.
  auto parsed = kit::parse_json(*text, kit::JsonLimits{.max_depth = 256, .reject_duplicate_keys = false});
  if (parsed && is_task_list(*parsed)) return std::move(*parsed);

  const fs::path aside = data_dir / fmt::format("assistant-tasks.bad-{}.json", now);
  std::error_code ec;
  fs::rename(path, aside, ec);  // a failed rename is ignored: the list still starts empty
  VLOG_WARN(kLogTarget, "定时任务清单坏了，已挪到 {}", aside.string());
  kit::Json answer = empty_task_list();
  answer["warning"] = fmt::format("定时任务清单读不出来，已另存为 {}，从空清单开始", aside.string());
  return answer;
}

kit::Status tasks_save(const fs::path& data_dir, const kit::Json& data, std::mutex& file_lock) {
  if (!is_task_list(data)) return kit::fail("定时任务清单格式不对");
  std::lock_guard lock(file_lock);
  auto written = kit::write_atomic_with_temp(tasks_file(data_dir), tasks_temp_file(data_dir), kit::pretty_json(data));
  if (!written) return kit::fail(fmt::format("存不下定时任务：{}", written.error().chain()));
  return {};
}

}  // namespace assistant
