// What the backend client's own headers share. The routes a request takes (`Route`,
// `routes_now`) are on the face, backend.h, since other subsystems' requests take them too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "kit/clock.h"
#include "kit/runtime.h"

namespace backend {

namespace asio = boost::asio;

}  // namespace backend
