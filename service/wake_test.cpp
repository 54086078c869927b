// Wake scheduling in-process against the stand-in pmset of a private root, on a fake clock.
#include "service/wake.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "service/core_control.h"
#include "service/test_util.h"
#include "standin_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Wake : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VIRELO_MACOS_ROOT", root_.dir().c_str(), 1);
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("VIRELO_MACOS_ROOT");
    ::unsetenv("TZ");
    ::tzset();
  }
  std::int64_t now() const { return clock_.unix_now(); }
  kit::Json events() const {
    auto s = root_.read_state("pmset.json");
    return s.is_null() ? kit::Json::array() : s["events"];
  }
  std::vector<std::vector<std::string>> pmset_calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : root_.calls("pmset")) out.push_back(c["argv"].get<std::vector<std::string>>());
    return out;
  }
  std::string record() const { return kit::testing::slurp(fx_.dir() / "wake-at"); }
  bool has_record() const { return fs::exists(fx_.dir() / "wake-at"); }

  standin::testing::PrivateRoot root_;
  service::testing::ServiceDirFixture fx_;
  kit::FakeClock clock_{kit::unix_now_ms()};
  service::ServiceState state_{fx_.dir(), "t", clock_};
};

TEST(WakeText, LocalTimeAsPmsetTakesIt) {
  ::setenv("TZ", "UTC0", 1);
  auto t = service::wake_time_text(1899792000);  // 2030-03-15 08:00:00 UTC
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "03/15/30 08:00:00");
  ::setenv("TZ", "CST-8", 1);
  EXPECT_EQ(service::wake_time_text(1899792000).value(), "03/15/30 16:00:00");
  EXPECT_EQ(service::wake_time_text(1899792000).value().size(), 17u);
  ::unsetenv("TZ");
}

TEST_F(Wake, TheWindowIsTheNextTwoWeeks) {
  const struct {
    std::int64_t lead;
    bool ok;
  } cases[] = {{20, false}, {21, true}, {1'209'600, true}, {1'209'601, false}, {-5, false}, {0, false}};
  for (const auto& c : cases) {
    auto st = service::schedule_wake(state_, now() + c.lead);
    ASSERT_EQ(st.has_value(), c.ok) << c.lead;
    if (c.ok) {
      ASSERT_EQ(events().size(), 1u) << c.lead;
      EXPECT_EQ(events()[0]["owner"], "Virelo");
      EXPECT_EQ(events()[0]["type"], "wake");
      EXPECT_EQ(events()[0]["epoch"].get<std::int64_t>(), now() + c.lead);
      EXPECT_EQ(record(), events()[0]["time"].get<std::string>()) << "no line end, the text given to pmset";
    } else {
      EXPECT_EQ(st.error().chain(), "唤醒时间不在接下来两周内") << c.lead;
      // The earlier wake-up was cancelled all the same.
      EXPECT_TRUE(events().empty()) << c.lead;
      EXPECT_FALSE(has_record()) << c.lead;
    }
  }
}

TEST_F(Wake, TwoRequestsLeaveExactlyOneWakeUpAndCancelFirst) {
  std::int64_t a = now() + 3600, b = now() + 7200;
  ASSERT_TRUE(service::schedule_wake(state_, a));
  ASSERT_TRUE(service::schedule_wake(state_, b));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["epoch"].get<std::int64_t>(), b);
  std::string ta = service::wake_time_text(a).value(), tb = service::wake_time_text(b).value();
  EXPECT_EQ(pmset_calls(), (std::vector<std::vector<std::string>>{
                               {"schedule", "wake", ta, "Virelo"},
                               {"schedule", "cancel", "wake", ta, "Virelo"},
                               {"schedule", "wake", tb, "Virelo"},
                           }));
  // A cancel only: the remembered one goes, nothing new is scheduled.
  ASSERT_TRUE(service::schedule_wake(state_, std::nullopt));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(has_record());
  EXPECT_NE(fx_.log().find("wake scheduled: Some(" + std::to_string(b) + ")"), std::string::npos);
  EXPECT_NE(fx_.log().find("wake scheduled: None"), std::string::npos);
}

TEST_F(Wake, CancelWithoutARecordRunsNoCommand) {
  auto r = service::handle_request(state_, ipc::Request::schedule_wake(std::nullopt));
  EXPECT_EQ(ipc::write_response(r), "{\"ok\":true}");
  EXPECT_TRUE(pmset_calls().empty());
  EXPECT_NE(fx_.log().find("wake scheduled: None"), std::string::npos);
}

TEST_F(Wake, AWhitespaceRecordIsDeletedWithoutACancel) {
  std::ofstream(fx_.dir() / "wake-at") << " \n\t";
  ASSERT_TRUE(service::schedule_wake(state_, std::nullopt));
  EXPECT_TRUE(pmset_calls().empty());
  EXPECT_FALSE(has_record());
}

TEST_F(Wake, AStaleRecordIsCancelledWithoutEffectAndDeleted) {
  std::ofstream(fx_.dir() / "wake-at") << "01/01/20 00:00:00";  // pmset has no such event
  ASSERT_TRUE(service::schedule_wake(state_, std::nullopt));
  EXPECT_EQ(pmset_calls().size(), 1u);
  EXPECT_FALSE(has_record());
}

TEST_F(Wake, PmsetRefusalAndAbsence) {
  root_.set_faults(kit::Json::array(
      {{{"tool", "pmset"}, {"verb", "schedule"}, {"exit_code", 1}, {"stderr", "  Error: no permission\n"}, {"times", 1}}}));
  auto st = service::schedule_wake(state_, now() + 600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chain(), "pmset 没接受：Error: no permission");
  EXPECT_FALSE(has_record());
  // Nothing is logged for a failure.
  EXPECT_EQ(fx_.log().find("wake scheduled"), std::string::npos);

  fs::remove(root_.path("/usr/bin/pmset"));
  st = service::schedule_wake(state_, now() + 600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "运行 pmset");
  EXPECT_GT(st.error().messages().size(), 1u);
}

TEST_F(Wake, AnUnwritableRecordIsReportedWhileTheWakeUpStands) {
  fs::create_directories(fx_.dir() / "wake-at" / "x");  // a directory cannot be replaced by the record
  auto st = service::schedule_wake(state_, now() + 600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "记下唤醒时间");
  EXPECT_EQ(events().size(), 1u);
}

}  // namespace
