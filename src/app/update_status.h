// The last application-update status: the update check's record, which get_status reports
// and the installation advances stage by stage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace app {

struct UpdateStatus {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  bool installing = false;
  std::optional<std::string> stage;  // "download", "verify", "install", "restart"
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
  bool operator==(const UpdateStatus&) const = default;
};

}  // namespace app
