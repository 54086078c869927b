// What the service refuses in what it is sent before the root core sees it: configurations
// that point outside the service's directory or open the core's API beyond loopback, rule-set
// names that could leave work/rulesets, and rule-set data that is not strict base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/json.h"

namespace service {

// Refuses the first string value (members visited in byte order of their keys, depth first)
// of a file or directory key that is absolute, climbs with "..", or holds ":" (a drive or
// URL): "配置中不允许绝对路径：{key} = {value}". File and directory keys are "path", "output",
// "external_ui" and keys ending in "_path" or "_directory"; a "path" directly inside a
// "transport" object is an HTTP path and a "process_path" names a program to match, so both
// are exempt. An array under such a key has each of its strings judged the same way. Empty
// strings and values that are neither strings nor arrays pass (containers are searched).
kit::Status check_config_paths(const kit::Json& config);

// Refuses an API listen address off loopback: experimental.clash_api.external_controller and
// experimental.v2ray_api.listen must be empty or name 127.0.0.0/8, ::1 or localhost, with a
// port. "配置中的 API 地址必须是本机回环地址：{key} = {value}".
kit::Status check_api_listen(const kit::Json& config);

// 4 to 72 bytes, ends in ".srs", does not start with ".", no "..", only ASCII letters,
// digits and "!-.@_".
bool valid_rule_set_name(std::string_view name);

// Standard alphabet, padding required and complete, spare bits of the last symbol zero. The
// error texts: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
kit::Result<std::string> decode_base64_strict(std::string_view text);

}  // namespace service
