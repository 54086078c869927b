// The application's side of the service channel: one request per call, each on its own
// connection to 127.0.0.1:17895 with the token read afresh from the service directory. No
// state is kept between calls; any number may run at once. Calls block; async callers run
// them on the pool for blocking work.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ipc/protocol.h"
#include "kit/error.h"
#include "proxy/proxy.h"

namespace proxy {

// One exchange with the running service: connect, make sure the listener is the service's
// (owned by the service's account), write the envelope, read and parse one reply. No time
// limit of its own. Errors: "系统服务未响应" (with the cause), the write or read error's own
// text, "系统服务返回空响应", "系统服务响应格式错误" (with the reader's description).
kit::Result<ipc::Response> ipc_request(const std::string& token, const ipc::Request& req);

// Reads the token, runs ipc_request under `limit` and maps the reply: the Response when its
// `ok` is true. Errors: "系统服务未安装或未启动" (token file unreadable, with the cause),
// "系统服务 token 为空", "系统服务超时", those of ipc_request, and for a refusal the reply's
// `error` or "系统服务返回错误".
kit::Result<ipc::Response> service_request(const ipc::Request& req,
                                           std::chrono::milliseconds limit = kServiceRequestLimit);

// Whether everything listening on 127.0.0.1:17895 belongs to the service's account (root; a
// build constant for runs as an ordinary user), read from the kernel's TCP tables. False when
// nothing listens or the tables cannot be read. The token is never sent to anyone else.
bool listener_owned_by_service();

// The words of the root command that installs or removes the service (program, then args),
// preceded by "/usr/bin/env VIRELO_SERVICE_DIR=value" when that variable is set, so that the
// root command works on the same directory as the application.
std::vector<std::string> service_admin_words(const std::string& program, const std::vector<std::string>& args);

}  // namespace proxy
