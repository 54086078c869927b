// Verified, resumable downloads of component files: one https GET into a partial file beside
// the target, resumed with a Range request when an earlier attempt for the same digest left
// one, hashed in full with SHA-256, checked against the expected digest and size, and only
// then renamed into place. Each piece is written as it arrives, so a killed download keeps
// what it received; a body that goes past the expected size stops there, refused as content
// that is not the manifest's. Progress goes out as install progress events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "backend/backend.h"
#include "kit/error.h"
#include "kit/runtime.h"

namespace backend {

// Where progress of one file goes; the download fills in the byte counts.
struct ProgressTarget {
  std::string event;  // the component's progress event
  std::string name;   // the name shown for the file
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  EmitFn emit;

  void send(std::uint64_t done_bytes, std::uint64_t total_bytes) const;
};

// {"name","index","total","done_bytes","total_bytes"}, in that order, compact.
std::string install_progress_json(std::string_view name, std::uint64_t index, std::uint64_t total,
                                  std::uint64_t done_bytes, std::uint64_t total_bytes);

// The partial file: the target's name, ".", the digest's first eight characters, ".part".
std::filesystem::path part_path(const std::filesystem::path& target, std::string_view digest);

// The path with its last component replaced by `name`; appended when the path has no last
// name (empty, "..", root). An absolute `name` replaces the whole path.
std::filesystem::path join_path(const std::filesystem::path& path, std::string_view name);

// SHA-256 as lower-case hex; ASCII case is ignored when digests are compared.
bool digest_equal(std::string_view a, std::string_view b);

struct DownloadRequest {
  std::string url;                   // https only, loopback included
  std::filesystem::path target;
  std::string sha256;                // expected digest of the downloaded bytes
  std::uint64_t size = 0;            // expected length; 0: unknown, no resume, no size check
  std::optional<std::string> proxy;  // none: direct, the system's proxy settings ignored
  ProgressTarget progress;
};

// Runs on the calling thread. Errors (outermost text):
//   "只允许 https 地址：{url}", "代理地址无效", "初始化 HTTP 客户端失败",
//   "网络请求失败：{}", "下载失败：HTTP {}", "打开 {} 失败", "创建 {} 失败", "下载中断：{}",
//   "写入失败：{}", "文件校验不通过（内容与清单不符），已丢弃",
//   "文件大小不符：收到 {}，清单说 {}", "写入 {} 失败".
kit::Status download_verified_blocking(const DownloadRequest& request);

// The same on the runtime's blocking pool.
boost::asio::awaitable<kit::Status> download_verified(kit::Runtime& rt, DownloadRequest request);

}  // namespace backend
