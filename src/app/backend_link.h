// The backend client's environment for this application: the account and profile cells of
// the state, the connection state's sync flags, and proxy control's connect, reconnect and
// disconnect. Built once, on first use.
#pragma once

#include "app/app.h"
#include "backend/backend.h"

namespace app {

backend::BackendHandle backend_handle(AppHandle& app);

// Copies the profile's managed assistant endpoint into the settings. Called, not forced,
// after every stored profile; the assistant workspace gives it its body.
void configure_assistant_from_profile(AppHandle& app, const backend::CachedProfile& profile, bool force);

// The life-time profile synchronisation task, spawned on the runtime.
void start_background_sync(AppHandle& app);

}  // namespace app
