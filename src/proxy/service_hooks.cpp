#include "proxy/proxy.h"

#include "ipc/protocol.h"
#include "ipc/service_dir.h"
#include "proxy/connection.h"
#include "proxy/core_process.h"
#include "proxy/rulesets.h"
#include "proxy/service_client.h"
#include "proxy/types.h"

namespace proxy {

ServiceHooks channel_service_hooks() {
  ServiceHooks h;
  h.installed = [] { return service_installed(); };
  h.version = [](std::chrono::milliseconds limit) -> kit::Result<ServiceVersion> {
    auto r = service_request(ipc::Request::version(), limit);
    if (!r) return kit::fail(r.error());
    return ServiceVersion{r->protocol.value_or(1), r->singbox_version};
  };
  h.start = [](const kit::Json& config, const std::vector<EncodedRuleSetFile>& files,
               std::chrono::milliseconds limit) -> kit::Status {
    std::vector<ipc::RuleSetFile> wire;
    wire.reserve(files.size());
    for (const auto& f : files) wire.push_back({f.name, f.data_b64});
    auto r = service_request(ipc::Request::start(config, std::move(wire)), limit);
    if (!r) return kit::fail(r.error());
    return {};
  };
  h.stop = [](std::chrono::milliseconds limit) -> kit::Status {
    auto r = service_request(ipc::Request::stop(), limit);
    if (!r) return kit::fail(r.error());
    return {};
  };
  h.core_running = [](std::chrono::milliseconds limit) -> kit::Result<bool> {
    auto r = service_request(ipc::Request::status(), limit);
    if (!r) return kit::fail(r.error());
    return r->running.value_or(false);
  };
  h.dir = ipc::service_dir();
  return h;
}

}  // namespace proxy
