// The backend client's front-end commands: enrolment import, sync, the account, e-mail
// login, invitations, membership and payments, and logout. Each body reads its arguments,
// calls the backend client through the application's BackendHandle and shapes the answer.
#pragma once

#include <span>

#include "app/dispatcher.h"

namespace app {

// The backend's rows of the command table.
std::span<const CommandRow> backend_command_rows();

}  // namespace app
