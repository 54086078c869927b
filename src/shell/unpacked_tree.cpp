#include "shell/unpacked_tree.h"

#include <algorithm>

#include <fmt/format.h>

namespace shell {

namespace fs = std::filesystem;

namespace {

// Whether `p` is `root` or lies beneath it; both canonical.
bool inside(const fs::path& root, const fs::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

std::string shown(const fs::path& tree, const fs::path& p) { return p.lexically_relative(tree).string(); }

}  // namespace

kit::Status check_unpacked_tree(const fs::path& tree, std::string_view executable_name) {
  std::error_code ec;
  const fs::path root = fs::canonical(tree, ec);
  if (ec) return kit::fail(kit::Error(ec.message()).context(fmt::format("读取 {} 失败", tree.string())));

  const fs::path program = tree / std::string(executable_name);
  const fs::file_status program_status = fs::symlink_status(program, ec);
  if (ec || !fs::exists(program_status)) return kit::fail(fmt::format("安装包里没有 {}", executable_name));
  if (!fs::is_regular_file(program_status)) return kit::fail(fmt::format("安装包里的 {} 不是普通文件", executable_name));

  // Links are not followed into: a linked folder is checked as the link it is.
  fs::recursive_directory_iterator it(tree, fs::directory_options::none, ec), end;
  if (ec) return kit::fail(kit::Error(ec.message()).context(fmt::format("读取 {} 失败", tree.string())));
  for (; it != end; it.increment(ec)) {
    if (ec) return kit::fail(kit::Error(ec.message()).context(fmt::format("读取 {} 失败", tree.string())));
    const fs::path& p = it->path();
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return kit::fail(kit::Error(ec.message()).context(fmt::format("读取 {} 失败", p.string())));
    if (fs::is_directory(st) || fs::is_regular_file(st)) continue;
    if (fs::is_symlink(st)) {
      std::error_code resolve;
      const fs::path target = fs::canonical(p, resolve);
      if (resolve || !inside(root, target))
        return kit::fail(fmt::format("安装包里的链接 {} 指向安装包以外", shown(tree, p)));
      continue;
    }
    return kit::fail(fmt::format("安装包里的 {} 不是文件夹、普通文件或链接", shown(tree, p)));
  }
  if (ec) return kit::fail(kit::Error(ec.message()).context(fmt::format("读取 {} 失败", tree.string())));
  return {};
}

}  // namespace shell
