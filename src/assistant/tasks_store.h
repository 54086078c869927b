// The scheduled-task list on disk: "assistant-tasks.json" in the data directory, read and
// written whole. The front end owns its content; this side only checks that it is an object
// with a `tasks` array, and sets a corrupt file aside so the user can still recover it.
#pragma once

#include <filesystem>
#include <mutex>

#include "kit/error.h"
#include "kit/json.h"

namespace assistant {

std::filesystem::path tasks_file(const std::filesystem::path& data_dir);
// The sibling a save writes first: the extension replaced by "json.tmp".
std::filesystem::path tasks_temp_file(const std::filesystem::path& data_dir);

// {"version": 1, "tasks": []}
kit::Json empty_task_list();

// The list as stored; the empty list when there is no file (none is created). A file that is
// not an object with a `tasks` array is renamed to "assistant-tasks.bad-<unix time>.json" and
// the empty list comes back with a `warning`. A file that cannot be read, or whose bytes are
// not UTF-8, fails with "读不了定时任务清单：…" and stays where it is.
// `file_lock` is the scheduled tasks' own (KeepAwake::tasks_file_lock): loads and saves of one
// list take it one at a time.
kit::Result<kit::Json> tasks_load(const std::filesystem::path& data_dir, std::int64_t now, std::mutex& file_lock);

// Refuses anything but an object with a `tasks` array ("定时任务清单格式不对"); otherwise writes
// it as pretty JSON through the temporary sibling ("存不下定时任务：…" when that fails).
kit::Status tasks_save(const std::filesystem::path& data_dir, const kit::Json& data, std::mutex& file_lock);

}  // namespace assistant
