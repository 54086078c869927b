// Test support for workspace content: files written in one call, environment variables set for
// a scope, and the subsystem's command rows called as the dispatcher calls them.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "command/command.h"
#include "kit/fs.h"
#include "kit/runtime.h"
#include "kit/testing/testing.h"
#include "workspace/workspace.h"

namespace workspace::testing {

namespace fs = std::filesystem;

inline void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string slurp(const fs::path& p) {
  auto r = kit::read_file(p);
  return r ? *r : std::string("<unreadable>");
}

// Sets the file's modification time to `seconds` (and `nanos`) after 1970.
inline void set_mtime(const fs::path& p, std::int64_t seconds, long nanos = 0) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

using kit::testing::ScopedEnv;

// The rows of one environment, called by name.
class Commands {
 public:
  explicit Commands(std::shared_ptr<WorkspaceEnv> env) : env_(std::move(env)), rows_(workspace_command_rows(env_)) {}
  app::CommandResult call(const std::string& name, kit::Json args) {
    for (const auto& row : rows_) {
      if (row.name != name) continue;
      app::CommandArgs a(name, std::move(args), "main");
      return kit::testing::run_to_completion(*env_->runtime, row.async(std::move(a)));
    }
    ADD_FAILURE() << "no command " << name;
    return app::reject("no such command");
  }
  // The answer as a value; a rejection fails the test and gives null.
  kit::Json value(const std::string& name, kit::Json args) {
    auto r = call(name, std::move(args));
    if (!r) {
      ADD_FAILURE() << name << " rejected: " << r.error();
      return nullptr;
    }
    return kit::Json::parse(r->text);
  }
  std::string error(const std::string& name, kit::Json args) {
    auto r = call(name, std::move(args));
    if (r) {
      ADD_FAILURE() << name << " answered " << r->text;
      return "";
    }
    return r.error();
  }

 private:
  std::shared_ptr<WorkspaceEnv> env_;
  app::CommandRows rows_;
};

}  // namespace workspace::testing
