// What the rest of the application calls of remote control.
//
// Start-up:  load_remote(data dir) at the remote-control step; the application then fills
//            `env` (RemoteEnv, state.h) in its remote link, and calls start_remote once every
//            managed state exists.
// Commands:  remote_command_rows(remote): remote_status, remote_set_enabled,
//            remote_set_keep_awake, remote_set_name, remote_revoke, remote_pair_begin,
//            remote_pair_cancel, remote_pair_decide, remote_send, remote_read_file.
// Exit:      stop_remote ends the relay, the keep-awake child and the "remote-send" thread.
//
// The rest of src/remote/ is remote control's own; code outside it includes only this header.
#pragma once

#include <filesystem>
#include <memory>

#include "command/command.h"
#include "remote/state.h"

namespace remote {

// The "remote-send" thread, the remote tick (200 ms), the relay when remote control is on and
// the identity key usable, and the remote keep-awake.
void start_remote(const std::shared_ptr<Remote>& remote);
void stop_remote(Remote& remote);
// A caffeinate child exactly when enabled and keep_awake; the activity "remote" when enabled.
void update_keep_awake(Remote& remote);

app::CommandRows remote_command_rows(std::shared_ptr<Remote> remote);

}  // namespace remote
