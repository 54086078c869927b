// The application core's link to remote control: the environment it fills from the application
// (events to every window and to the main one, the clock and runtime, the version, the account,
// the shared process activity).
#pragma once

#include <memory>

#include "app/app.h"
#include "remote/remote.h"

namespace app {

// Fills the loaded Remote's environment; called once, before start_remote.
std::shared_ptr<remote::Remote> make_remote_env(AppHandle& app, std::shared_ptr<remote::Remote> loaded);

}  // namespace app
