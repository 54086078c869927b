/*
 * Installs a component's files from a manifest and reports whether the assistant engine is
 * present. An install claims the component's directory name, clears stale partial downloads, then
 * takes the files in order: skip if already identical, download, unpack if gzipped, set
 * permissions. The claims live in the shared ComponentInstalls set under its mutex, so one
 * component is not installed twice at once. The work blocks, so install_component hands it to the
 * runtime's blocking facility and awaits the result. The status query uses local files alone when
 * it can and fetches the manifest otherwise.
 */
#include "backend/components.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include "kit/system_info.h"
#include "kit/codec.h"
#include "kit/log.h"
#include "kit/paths.h"

namespace backend {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "virelo::backend::components";
// Size of both the input and the output buffer in unpack, 262144 bytes each.
constexpr std::size_t kBlock = 256 * 1024;

// Drops the result of fclose, which is fine for reading; a written file whose close error matters
// has to be released and closed by hand, as unpack does.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string to_hex(const unsigned char* md, unsigned len) { return kit::hex_encode(std::span(md, len)); }

// Scoped claim on a component directory. The first guard for a name inserts it and owns it; a
// second one made meanwhile finds it present, gets owned() == false, and leaves the entry alone
// when destroyed. The ComponentInstalls object is held by reference and must outlive the guard.
class RunningGuard {
 public:
  RunningGuard(ComponentInstalls& installs, std::string_view dir) : installs_(installs) {
    std::lock_guard lock(installs_.mu);
    owned_ = installs_.running.emplace(dir).second;
    if (owned_) dir_ = dir;
  }
  ~RunningGuard() {
    // Without this check a refused guard would erase the claim of the install that is still
    // running.
    if (!owned_) return;
    std::lock_guard lock(installs_.mu);
    installs_.running.erase(dir_);
  }
  bool owned() const { return owned_; }

 private:
  ComponentInstalls& installs_;
  bool owned_ = false;
  std::string dir_;
};

// Decodes one gzip member into "{name}.unpacking", hashing as it writes, and renames it over
// the destination when digest and size match the manifest.
kit::Status unpack(const fs::path& gz, const fs::path& dest, const EngineFile& file, const ProgressTarget& progress) {
  File in(std::fopen(gz.c_str(), "rb"));
  if (!in) return kit::fail(kit::Error(std::strerror(errno)).context(fmt::format("打开 {} 失败", gz.string())));
  fs::path work = join_path(dest, dest.filename().string() + ".unpacking");
  File out(std::fopen(work.c_str(), "wb"));
  if (!out) return kit::fail(kit::Error(std::strerror(errno)).context(fmt::format("创建 {} 失败", work.string())));
  std::error_code ec;
  // Common exit for failures while the work file is open: it closes the file before removing it,
  // so no partial output is left under the work name.
  auto discard = [&](kit::Error e) -> kit::Status {
    out.reset();
    fs::remove(work, ec);
    return kit::fail(std::move(e));
  };

  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the zlib
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return discard(kit::Error("解压失败：inflateInit2 failed"));
  std::unique_ptr<z_stream, void (*)(z_stream*)> z_end(&z, [](z_stream* s) { inflateEnd(s); });
  std::unique_ptr<EVP_MD_CTX, MdDeleter> sha(EVP_MD_CTX_new());
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> inbuf(kBlock), outbuf(kBlock);
  std::uint64_t written = 0;
  bool ended = false;
  while (!ended) {
    size_t got = std::fread(inbuf.data(), 1, inbuf.size(), in.get());
    if (got == 0) {
      if (std::ferror(in.get())) return discard(kit::Error(fmt::format("解压失败：{}", std::strerror(errno))));
      // Input ran out before Z_STREAM_END, so the archive is truncated, even if everything decoded
      // so far was valid.
      return discard(kit::Error("解压失败：unexpected end of the gzip stream"));
    }
    z.next_in = inbuf.data();
    z.avail_in = static_cast<uInt>(got);
    // One input block may expand to many output blocks: if 256 KiB decodes to 1 MiB, at least four
    // passes are needed before the next read.
    while (z.avail_in > 0 && !ended) {
      z.next_out = outbuf.data();
      z.avail_out = static_cast<uInt>(outbuf.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) ended = true;  // data after the first member is not read
      else if (rc != Z_OK && rc != Z_BUF_ERROR)
        return discard(kit::Error(fmt::format("解压失败：{}", z.msg ? z.msg : zError(rc))));
      size_t n = outbuf.size() - z.avail_out;
      if (n == 0) {
        // Z_BUF_ERROR without output means inflate can't go on with what it has; it is not fatal,
        // so the outer loop reads more.
        if (rc == Z_BUF_ERROR) break;
        continue;
      }
      EVP_DigestUpdate(sha.get(), outbuf.data(), n);
      if (std::fwrite(outbuf.data(), 1, n, out.get()) != n)
        return discard(kit::Error(fmt::format("写入失败：{}", std::strerror(errno))));
      written += n;
      progress.send(written, file.size);
    }
  }
  // Pushes out stdio's buffer so that a late write error, such as a full disk, is noticed before
  // the file is accepted.
  if (std::fflush(out.get()) != 0) return discard(kit::Error(fmt::format("写入失败：{}", std::strerror(errno))));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &len);
  // file.sha256 covers the unpacked bytes; the archive has its own digest in download_sha256.
  if (!digest_equal(to_hex(md, len), file.sha256))
    return discard(kit::Error("解压后校验不通过（内容与清单不符），已丢弃"));
  // A manifest size of 0 counts as unknown here and skips the comparison.
  if (file.size != 0 && written != file.size)
    return discard(kit::Error(fmt::format("解压后大小不符：得到 {}，清单说 {}", written, file.size)));
  // Released from the unique_ptr so the close result can be checked and the file isn't closed
  // twice.
  std::FILE* raw = out.release();
  if (std::fclose(raw) != 0) {
    fs::remove(work, ec);
    return kit::fail(fmt::format("写入失败：{}", std::strerror(errno)));
  }
  // Done last, so the destination name never shows half-written content and an existing file stays
  // in place until the new one is verified.
  fs::rename(work, dest, ec);
  if (ec) return kit::fail(kit::Error(ec.message()).context(fmt::format("写入 {} 失败", dest.string())));
  return {};
}

// Whether the installed file already holds exactly the manifest's content. The size is looked
// at first so that most files that differ are not read at all.
bool already_installed(const fs::path& dest, const EngineFile& file) {
  std::error_code ec;
  auto size = fs::file_size(dest, ec);
  // A missing file lands here too, as file_size sets ec. Only a matching size leads to the full
  // read and hash.
  if (ec || size != file.size) return false;
  auto digest = file_sha256(dest);
  return digest && digest_equal(*digest, file.sha256);
}

}  // namespace

// Chooses what is fetched and where. A gzip entry "a" is saved as "a.gz" with the archive's digest
// and size, falling back to "" and 0 if the manifest has none; any other entry is fetched straight
// to its final name.
DownloadTarget download_target(const fs::path& folder, const EngineFile& file) {
  if (file.compression && *file.compression == "gzip")
    return {folder / (file.name + ".gz"), file.download_sha256.value_or(""), file.download_size.value_or(0)};
  return {folder / file.name, file.sha256, file.size};
}

// Derives the name from the same target that the download request is built from, so cleanup and
// download agree on path and digest.
std::optional<std::string> part_file_name(const fs::path& folder, const EngineFile& file) {
  auto target = download_target(folder, file);
  auto name = part_path(target.path, target.digest).filename();
  if (name.empty()) return std::nullopt;
  return name.string();
}

// Hashes in 1 MiB reads to keep memory use flat for large files. Returns nullopt if the file can't
// be opened or read.
std::optional<std::string> file_sha256(const fs::path& path) {
  File in(std::fopen(path.c_str(), "rb"));
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdDeleter> sha(EVP_MD_CTX_new());
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    size_t got = std::fread(buf.data(), 1, buf.size(), in.get());
    if (got > 0) EVP_DigestUpdate(sha.get(), buf.data(), got);
    // A short read means end of file or an error, told apart by ferror below. A file of exactly 2
    // MiB takes a third read, which returns 0.
    if (got < buf.size()) break;
  }
  if (std::ferror(in.get())) return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &len);
  return to_hex(md, len);
}

kit::Status install_component_blocking(const ComponentEnv& env, const ComponentKind& kind, const Manifest& manifest) {
  // Must stay a named local: the claim lasts until the function returns, on error paths as well.
  RunningGuard guard(*env.installs, kind.dir_name);
  if (!guard.owned()) return kit::fail(fmt::format("{}正在安装，请等这次安装结束", kind.label));

  const fs::path folder = env.data_dir / std::string(kind.dir_name);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return kit::fail(kit::Error(ec.message()).context(fmt::format("创建 {} 失败", folder.string())));

  std::optional<std::string> proxy;
  // Both the callback and its answer may be absent, and then no proxy retry takes place. The port
  // is read once, before the loop, and serves all files.
  if (env.backend.connected_port)
    if (auto port = env.backend.connected_port()) proxy = fmt::format("http://127.0.0.1:{}", *port);

  // Partial files of digests the manifest no longer names.
  std::set<std::string> wanted;
  for (const auto& f : manifest.files)
    if (auto n = part_file_name(folder, f)) wanted.insert(*n);
  fs::directory_iterator it(folder, ec), end;
  // Cleanup is best effort: a listing error ends the loop without failing the install.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= 4 || !name.ends_with(".part") || wanted.contains(name)) continue;
    // Kept apart from ec, so one file that can't be removed doesn't end the scan.
    std::error_code rm;
    if (fs::remove(it->path(), rm)) VLOG_INFO(kTarget, "removed stale partial {}", name);
  }

  const std::uint64_t total = manifest.files.size();
  for (std::uint64_t i = 0; i < total; ++i) {
    const EngineFile& file = manifest.files[i];
    const fs::path dest = folder / file.name;
    // Makes a repeated install cheap: files finished before an earlier failure are not fetched
    // again.
    if (already_installed(dest, file)) {
      VLOG_INFO(kTarget, "{} {} already present, skipping", kind.dir_name, file.name);
      continue;
    }
    auto target = download_target(folder, file);
    DownloadRequest request{file.url, target.path, target.digest, target.size, std::nullopt,
                            ProgressTarget{std::string(kind.progress_event), file.name, i, total, env.emit}};
    auto done = download_verified_blocking(request);
    // The direct route is tried first, and any failure of it leads to one retry through the local
    // proxy, if there is one.
    if (!done && proxy) {
      VLOG_WARN(kTarget, "{} {} direct download failed ({}); retrying through the proxy", kind.dir_name, file.name,
                done.error().chain());
      request.proxy = proxy;
      done = download_verified_blocking(request);
    }
    if (!done) return kit::fail(std::move(done.error()).context(fmt::format("下载 {} 失败", file.name)));

    if (file.compression && *file.compression == "gzip") {
      ProgressTarget unpacking{std::string(kind.progress_event), fmt::format("{}（解压中）", file.name), i, total, env.emit};
      auto unpacked = unpack(target.path, dest, file, unpacking);
      if (!unpacked) return kit::fail(std::move(unpacked.error()).context(fmt::format("解压 {} 失败", file.name)));
      // The archive is deleted only after unpack has verified and renamed its content; failing to
      // delete it doesn't fail the install.
      fs::remove(target.path, ec);
    }
    // Set on every file placed by this loop, since a newly created file has no execute bit.
    if (fs::exists(dest, ec)) fs::permissions(dest, fs::perms(0755), fs::perm_options::replace, ec);
    VLOG_INFO(kTarget, "{} {} installed ({} bytes)", kind.dir_name, file.name, file.size);
  }
  return {};
}

boost::asio::awaitable<kit::Status> install_component(ComponentEnv env, ComponentKind kind, Manifest manifest) {
  // The shared tuple keeps the inputs alive for as long as the job holds it, and copying the job
  // copies just a pointer.
  auto shared = std::make_shared<std::tuple<ComponentEnv, ComponentKind, Manifest>>(std::move(env), kind, std::move(manifest));
  auto job = [shared] { return install_component_blocking(std::get<0>(*shared), std::get<1>(*shared), std::get<2>(*shared)); };
  auto pending = std::get<0>(*shared).backend.runtime->blocking(std::move(job));
  auto result = co_await std::move(pending);
  co_return result;
}

// A file beside the running executable wins over one in the data directory's "engine" folder.
// Returns nullopt if neither is a regular file.
std::optional<fs::path> engine_file_path(const fs::path& data_dir, std::string_view name) {
  std::vector<fs::path> candidates;
  if (auto exe = platform::executable_path(); !exe.empty()) candidates.push_back(exe.parent_path() / std::string(name));
  candidates.push_back(data_dir / "engine" / std::string(name));
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

bool engine_installed(const fs::path& data_dir) {
  for (auto name : kEngineExecutables)
    if (!engine_file_path(data_dir, name)) return false;
  return true;
}

// Compares size only, so a status query needn't hash large files. The install itself also compares
// digests.
bool file_needs_download(const fs::path& folder, const EngineFile& file) {
  std::error_code ec;
  auto size = fs::file_size(folder / file.name, ec);
  return ec || size != file.size;
}

boost::asio::awaitable<kit::Status> assistant_engine_install(ComponentEnv env) {
  auto fetch = fetch_manifest(env.backend, kAssistantEngine);
  auto manifest = co_await std::move(fetch);
  if (!manifest) co_return kit::fail(std::move(manifest.error()));
  // env is copied, not moved, and the manifest is moved in because it isn't needed afterwards.
  auto install = install_component(env, kAssistantEngine, std::move(*manifest));
  auto done = co_await std::move(install);
  co_return done;
}

boost::asio::awaitable<std::string> assistant_engine_status(ComponentEnv env) {
  using OJ = nlohmann::ordered_json;
  OJ o = OJ::object();
  auto answer = [&](bool installed, bool complete, OJ available, OJ error, std::uint64_t bytes, OJ missing) {
    o["installed"] = installed;
    o["complete"] = complete;
    o["platform"] = std::string(kManifestPlatform);
    o["available"] = std::move(available);
    o["error"] = std::move(error);
    o["download_bytes"] = bytes;
    o["missing"] = std::move(missing);
    // Invalid UTF-8, possible in an error text, is replaced instead of making dump throw.
    return o.dump(-1, ' ', false, OJ::error_handler_t::replace);
  };
  const bool installed = engine_installed(env.data_dir);
  // With the executables and the runtime file all found, the answer needs no network access.
  if (installed && engine_file_path(env.data_dir, kEngineRuntime))
    co_return answer(true, true, nullptr, nullptr, 0, OJ::array());
  auto fetch = fetch_manifest(env.backend, kAssistantEngine);
  auto manifest = co_await std::move(fetch);
  // Without a manifest the missing files can't be listed, so "complete" falls back to whether the
  // executables are there, and the error chain is reported.
  if (!manifest) co_return answer(installed, installed, nullptr, manifest.error().chain(), 0, OJ::array());
  const fs::path folder = env.data_dir / "engine";
  OJ missing = OJ::array();
  std::uint64_t bytes = 0;
  for (const auto& f : manifest->files) {
    if (!file_needs_download(folder, f)) continue;
    missing.push_back(f.name);
    bytes += f.size;
  }
  // Computed before the call below, which moves missing away.
  bool complete = missing.empty();
  co_return answer(installed, complete, OJ::parse(manifest_to_json(*manifest)), nullptr, bytes, std::move(missing));
}

}  // namespace backend
