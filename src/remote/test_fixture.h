// Test support for remote control: a Remote loaded from a temporary data directory, on a fake
// clock and a stand-in root of its own, with the events it emits and the envelopes it queues
// for the relay recorded.
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kit/fs.h"
#include "kit/testing/testing.h"
#include "remote/relay.h"
#include "remote/remote.h"
#include "standin_root.h"

namespace remote::testing {

struct Recorded {
  std::string event;
  kit::Json payload;
};

class RemoteFixture {
 public:
  RemoteFixture() {
    ::setenv("VIRELO_MACOS_ROOT", root.dir().c_str(), 1);
    root.write_state("scutil.json", nlohmann::json{{"ComputerName", "测试的 Mac"}});
  }
  ~RemoteFixture() {
    if (remote) stop_remote(*remote);
    rt.shutdown();
  }

  // Loads the Remote from the data directory and wires its environment to the fixture.
  Remote& load() {
    remote = load_remote(dir.path());
    auto& env = remote->env;
    env.clock = &clock;
    env.runtime = &rt;
    env.app_version = "1.1.1";
    env.emit = [this](const std::string& e, const std::string& p) { record(e, p); };
    env.emit_main = [this](const std::string& e, const std::string& p) { record("main:" + e, p); };
    env.account = [this]() { return account; };
    env.hold_activity = [this](bool on) {
      std::lock_guard lock(mu);
      activity.push_back(on);
    };
    env.getenv = [this](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "VIRELO_RELAY") return relay_env;
      return std::nullopt;
    };
    env.on_seal = [this](std::span<const std::uint8_t> key, std::uint64_t counter) {
      std::lock_guard lock(mu);
      seals.emplace_back(Bytes(key.begin(), key.end()), counter);
    };
    return *remote;
  }

  // A link to the relay that is only a queue the test reads.
  void link_up(std::optional<std::string> room = "room-1") {
    out = std::make_shared<RelayQueue>(rt.executor());
    std::lock_guard lock(remote->runtime_mu);
    remote->runtime.relay_queue = out;
    remote->runtime.room = std::move(room);
  }

  std::vector<kit::Json> sent() {
    std::vector<kit::Json> list;
    while (out) {
      auto t = out->try_next();
      if (!t) break;
      list.push_back(kit::Json::parse(*t));
    }
    return list;
  }

  std::vector<Recorded> events(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<Recorded> list;
    for (const auto& r : recorded)
      if (r.event == name) list.push_back(r);
    return list;
  }
  void clear_events() {
    std::lock_guard lock(mu);
    recorded.clear();
  }

  // The file's text, or "<missing>".
  std::string file(const std::string& name) const {
    auto r = kit::read_file(dir.path() / name);
    return r ? *r : "<missing>";
  }
  void write(const std::string& name, std::string_view text) const {
    ASSERT_TRUE(kit::write_atomic(dir.path() / name, text, 0600));
  }

  kit::testing::TempDir dir{"virelo-remote"};
  standin::testing::PrivateRoot root;
  kit::Runtime rt{2, 2};
  kit::FakeClock clock;
  std::shared_ptr<Remote> remote;
  std::shared_ptr<RelayQueue> out;
  std::optional<RelayAccount> account;
  std::optional<std::string> relay_env;
  std::mutex mu;
  std::vector<Recorded> recorded;
  std::vector<bool> activity;
  std::vector<std::pair<Bytes, std::uint64_t>> seals;

 private:
  void record(const std::string& e, const std::string& p) {
    std::lock_guard lock(mu);
    recorded.push_back({e, kit::Json::parse(p)});
  }
};

}  // namespace remote::testing
