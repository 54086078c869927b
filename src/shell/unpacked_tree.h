// The check an unpacked update passes before it replaces the program tree: the archive is
// signed, but what it unpacks to is installed and run, so nothing in it may point outside it.
#pragma once

#include <filesystem>
#include <string_view>

#include "kit/error.h"

namespace shell {

// Accepts only folders, regular files, and symbolic links that resolve (through every link on
// the way) to something inside `tree`; the program `executable_name` at the top must itself be
// a regular file. Anything else (a link out or dangling, a FIFO, a device node, a socket) is
// refused with a text naming the entry, relative to the tree.
kit::Status check_unpacked_tree(const std::filesystem::path& tree, std::string_view executable_name);

}  // namespace shell
