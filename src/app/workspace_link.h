// The application core's link to workspace content: the environment it builds from the
// application (runtime, clock, data directory, and the assistant's way of opening a path).
#pragma once

#include <memory>

#include "app/app.h"
#include "workspace/workspace.h"

namespace app {

// The application's one workspace environment, made on first use and kept in the handle (its
// search cache and store locks live as long as the application).
std::shared_ptr<workspace::WorkspaceEnv> workspace_env(AppHandle& app);

}  // namespace app
