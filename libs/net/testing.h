// For test programs only (never included by the product): a handle with the transport's
// common settings (close-on-exec sockets, the given proxy or none, the test CA) but without
// the address rule, for tests that drive a proxy core to loopback names such as
// "a.tiny.localhost" or to names the core must refuse.
#pragma once

#include <string>

#include "net/transport.h"

namespace net {

// `proxy` "" is a direct connection. Error: "初始化 HTTP 客户端失败".
kit::Result<Transfer> open_unchecked_transfer(const std::string& url, const std::string& proxy);

}  // namespace net
