// The remote commands through their rows: switching on and off, keep-awake with the stand-in
// caffeinate, the desktop's name, revoking, sending, and the tick on the fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/send.h"
#include "remote/test_fixture.h"

namespace remote {
namespace {

// As text kA sorts before kB, and the switch-off test both inserts its sessions and expects their
// events in that order.
const std::string kA = "0123456789abcdef";
const std::string kB = "fedcba9876543210";

// Builds a remote from a stored record. The file is written before load(), and the rows are made
// last, from `remote`, so a test that needs another starting state passes its own record.
struct Commands : testing::RemoteFixture {
  app::CommandRows rows;
  Commands(const std::string& record = R"({"desktop_id": "00112233445566778899aabbccddeeff", "name": "书房"})") {
    write("remote.json", record);
    load();
    rows = remote_command_rows(remote);
  }
  // Finds the row by name and runs its synchronous form directly. An unknown name comes back as a
  // rejection, just like a command's own error, so failing tests should look at the text.
  app::CommandResult call(const std::string& name, kit::Json args = kit::Json::object()) {
    for (const auto& r : rows)
      if (r.name == name) return r.sync(app::CommandArgs(name, std::move(args), "main"));
    return app::reject("no such row");
  }
  // For calls that must succeed. A failure is recorded without stopping the test, which then goes
  // on with a null value.
  kit::Json answer(const std::string& name, kit::Json args = kit::Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? kit::Json::parse(r->text) : kit::Json();
  }
  // Tells only whether a child is held, not whether its process still runs;
  // KeepAwakeWaitsForRemoteControl checks running() for that.
  bool child() {
    std::lock_guard lock(remote->runtime_mu);
    return remote->runtime.keep_awake_child.has_value();
  }
};

TEST(RemoteCommands, SwitchingOffEndsSessionsThenTheChild) {
  Commands c;
  c.relay_env = "ws://127.0.0.1:9";
  c.account = RelayAccount{{"https://b.example"}, "t"};
  auto on = c.answer("remote_set_enabled", {{"on", true}});
  EXPECT_EQ(on["enabled"], true);
  // This copy keeps the first task alive, so a second task could not reuse its address and pass
  // the comparison below.
  std::shared_ptr<RelayTask> task = c.remote->runtime.relay_task;
  ASSERT_TRUE(task);
  c.answer("remote_set_enabled", {{"on", true}});
  EXPECT_EQ(c.remote->runtime.relay_task, task);  // no second task
  c.answer("remote_set_keep_awake", {{"on", true}});
  EXPECT_TRUE(c.child());
  c.link_up();
  {
    // The sessions are put in by hand, with no handshake. The inner scope releases the lock before
    // the next command runs.
    std::lock_guard lock(c.remote->runtime_mu);
    c.remote->runtime.sessions[kA] = PhoneSession{};
    c.remote->runtime.sessions[kB] = PhoneSession{};
  }
  // Drops what switching on reported, so the order and the last status below come from after this
  // point.
  c.clear_events();
  auto off = c.answer("remote_set_enabled", {{"on", false}});
  EXPECT_EQ(off["state"], "off");
  EXPECT_FALSE(c.child());
  std::vector<std::string> order;
  for (auto& e : c.events("remote://session")) order.push_back(e.payload["phone"]);
  EXPECT_EQ(order, (std::vector<std::string>{kA, kB}));
  // The relay task's failed connect to the closed port may report an error at any moment
  // before the switch; what the switch leaves is "off", with nothing after it.
  auto statuses = c.events("remote://status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().payload["state"], "off");
  EXPECT_FALSE(c.remote->runtime.relay_task);
  EXPECT_FALSE(c.remote->runtime.relay_queue);
  EXPECT_EQ(stored_from_text(c.file("remote.json"))->enabled, false);
  EXPECT_EQ(c.activity.back(), false);
}

TEST(RemoteCommands, KeepAwakeWaitsForRemoteControl) {
  Commands c;
  // The wish is saved while remote control is off, but no child starts until remote_set_enabled
  // turns it on.
  auto s = c.answer("remote_set_keep_awake", {{"on", true}});
  EXPECT_EQ(s["keep_awake"], true);
  EXPECT_FALSE(c.child());
  EXPECT_TRUE(stored_from_text(c.file("remote.json"))->keep_awake);
  // The stand-in caffeinate runs with "-s -w <our pid>".
  c.relay_env = "ws://127.0.0.1:9";
  c.answer("remote_set_enabled", {{"on", true}});
  ASSERT_TRUE(c.child());
  EXPECT_TRUE(c.remote->runtime.keep_awake_child->running());
  EXPECT_EQ(c.activity.back(), true);
}

TEST(RemoteCommands, Names) {
  Commands c;
  // The cases run in order on one remote. A tab vanishes without leaving a space, and a name that
  // is blank, only a zero-width space (the E2 80 8B bytes) or "手机" falls back to the default, not
  // to the stored "书房". The 50-letter case must stay last, because the file is read back after the
  // loop.
  struct Case {
    std::string given, stored;
  } cases[] = {{"  Mac\tmini  ", "Macmini"},
               {"\xE2\x80\x8B", "测试的 Mac"},
               {"   ", "测试的 Mac"},
               {"手机", "测试的 Mac"},
               {std::string(50, 'n'), std::string(40, 'n')}};
  for (const auto& k : cases) EXPECT_EQ(c.answer("remote_set_name", {{"name", k.given}})["name"], k.stored) << k.given;
  EXPECT_EQ(stored_from_text(c.file("remote.json"))->name, std::string(40, 'n'));
  auto bad = c.call("remote_set_name", {{"name", 3}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), ::testing::StartsWith("invalid args `name` for command `remote_set_name`"));
}

TEST(RemoteCommands, RevokingAnUnpairedIdStillSaysByeAndRevoke) {
  Commands c;
  c.link_up();
  // The record lists no phones, yet both messages are expected, the goodbye to the phone before
  // the revoke.
  auto s = c.answer("remote_revoke", {{"phone", kA}});
  EXPECT_TRUE(s.contains("phones"));
  EXPECT_EQ(c.sent(), (std::vector<kit::Json>{{{"m", {{"k", "bye"}}}, {"t", "to"}, {"to", kA}},
                                              {{"phone", kA}, {"t", "revoke"}}}));
}

TEST(RemoteCommands, AnUnusableKeyKeepsRemoteControlOff) {
  Commands c;
  c.remote->init_error = "读不了身份钥匙（x）：Permission denied";
  // The command itself succeeds; the refusal shows in the returned state, as "enabled" false and
  // an error with a prefix.
  auto s = c.answer("remote_set_enabled", {{"on", true}});
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["error"], "手机远程用不了：读不了身份钥匙（x）：Permission denied");
  EXPECT_FALSE(c.remote->runtime.relay_task);
}

TEST(RemoteCommands, SendAndTheTick) {
  Commands c;
  auto early = c.call("remote_send", {{"msg", 1}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "还没准备好");
  start_remote(c.remote);
  // A null phone is accepted with no session at all, while a named phone that is not connected is
  // an error.
  EXPECT_EQ(c.answer("remote_send", {{"phone", nullptr}, {"msg", 1}}), nullptr);
  auto none = c.call("remote_send", {{"phone", kA}, {"msg", 1}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "这台手机没连上");
  // No tick without a session; about five a second, to the main window only, with one.
  ASSERT_TRUE(c.clock.wait_for_sleepers(1));
  c.clock.advance(std::chrono::milliseconds{200});
  // An absent event cannot be polled for, so this real pause gives a wrong tick time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds{50});
  EXPECT_TRUE(c.events("main:remote://tick").empty());
  {
    std::lock_guard lock(c.remote->runtime_mu);
    c.remote->runtime.sessions[kA] = PhoneSession{};
  }
  for (int i = 0; i < 5; ++i) {
    // The loop must be asleep on the fake clock before time moves, or the advance could pass it
    // by. Each 200 ms step then adds exactly one tick: 1 after the first, 5 after the last.
    ASSERT_TRUE(c.clock.wait_for_sleepers(1));
    c.clock.advance(std::chrono::milliseconds{200});
    ASSERT_TRUE(kit::testing::poll_until([&] { return c.events("main:remote://tick").size() == std::size_t(i + 1); }));
  }
  EXPECT_TRUE(c.events("remote://tick").empty());
}

}  // namespace
}  // namespace remote
