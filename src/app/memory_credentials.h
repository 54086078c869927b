// An in-memory credential store for tests, with switches to make it refuse.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "app/credentials.h"

namespace app {

class MemoryCredentialStore final : public CredentialStore {
 public:
  bool fail_reads = false;   // as a locked or absent keyring
  bool fail_writes = false;  // write and remove refuse

  kit::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (fail_reads) return kit::fail("钥匙串已锁定");
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  kit::Status write(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mu_);
    ++writes_;
    if (fail_writes) return kit::fail("写入钥匙串失败");
    items_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  kit::Status remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    ++removes_;
    if (fail_writes) return kit::fail("删除钥匙串条目失败");
    items_.erase({std::string(service), std::string(account)});
    return {};
  }

  // Test helpers, bypassing the switches.
  void put(std::string secret) {
    std::lock_guard lock(mu_);
    items_[{kKeyService, kKeyAccount}] = std::move(secret);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    auto it = items_.find({kKeyService, kKeyAccount});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int removes() const {
    std::lock_guard lock(mu_);
    return removes_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  int reads_ = 0, writes_ = 0, removes_ = 0;
};

}  // namespace app
