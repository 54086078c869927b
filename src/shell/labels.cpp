#include "shell/shell.h"

namespace shell {

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_session_window_label(std::string_view label) {
  return label.starts_with(kSessionLabelPrefix) && is_valid_session_id(label.substr(kSessionLabelPrefix.size()));
}

bool is_command_window_label(std::string_view label) {
  return label == kMainWindowLabel || is_session_window_label(label);
}

}  // namespace shell
