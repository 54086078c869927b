// The backend client's front-end commands: enrolment import, sync, the account, e-mail login,
// invitations, membership and payments, and logout. Each body reads its arguments, calls the
// backend client with the handle its rows were made with, and shapes the answer; the rows are
// joined into the dispatcher's table by the application core.
#pragma once

#include "command/command.h"
#include "backend/backend.h"

namespace backend {

app::CommandRows backend_command_rows(BackendHandle h);

}  // namespace backend
