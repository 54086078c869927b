#include "ipc/line.h"

namespace ipc {

bool LineAccumulator::feed(std::string_view chunk) {
  if (complete_) return true;
  std::size_t room = limit_ - line_.size();
  std::size_t lf = chunk.find('\n');
  std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
  if (take > room) take = room;
  line_.append(chunk.substr(0, take));
  if ((lf != std::string_view::npos && take == lf + 1) || line_.size() >= limit_) complete_ = true;
  return complete_;
}

}  // namespace ipc
