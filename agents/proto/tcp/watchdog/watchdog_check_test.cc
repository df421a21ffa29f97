/*
 * Drives WatchdogCheck minute by minute and records the first minute that yields a message, its
 * text, and whether noTraffic agrees with a no-sniffer text. Cases cover changes from a known
 * signature, unresolvable counting and its reset, adoption after an unresolvable start, the
 * 61-minute traffic limit and the check-in sequence.
 */
#include "agents/proto/tcp/watchdog/watchdog_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::agents::proto::tcp::watchdog {
namespace {

using Checkin = WatchdogCheck::Checkin;

// One minute: the signature computed and whether both directions flowed.
struct Minute {
  std::string signature;
  bool both;
};

std::vector<Minute> Repeat(int n, const Minute& m) { return std::vector<Minute>(n, m); }

std::vector<Minute> Join(std::vector<std::vector<Minute>> parts) {
  std::vector<Minute> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Case {
  const char* name;
  std::string first;
  std::vector<Minute> minutes;
  int messageAt;  // 1-based minute of the first message; 0: none
  std::string message;
};

TEST(WatchdogCheck, EndsTheCaptureOnTheRightMinuteWithTheRightText) {
  const Minute a{"lo-127.0.0.1:3306-", true}, b{"lo-127.0.0.2:3306-", true}, none{"", true};
  const std::string changedAB = "Bindings ([lo]/127.0.0.1:3306/false) changed from {lo-127.0.0.1:3306-} to {lo-127.0.0.2:3306-}";
  // A single resolvable minute between 14 empty ones resets the count, so 28 empty minutes give no
  // message; traffic after 59 quiet minutes leaves only 60 more, one short of 61.
  const Case cases[] = {
      {"same bindings", a.signature, Repeat(30, a), 0, ""},
      {"changed", a.signature, Join({Repeat(3, a), {b}}), 4, changedAB},
      {"known then unresolvable", a.signature, Repeat(15, none), 15,
       "Bindings ([lo]/127.0.0.1:3306/false) changed from {lo-127.0.0.1:3306-} to {unresolvable}"},
      {"unresolvable count reset by a resolvable minute", a.signature,
       Join({Repeat(14, none), {a}, Repeat(14, none)}), 0, ""},
      {"unresolvable from the start", "", Repeat(15, none), 15, "Could not resolve bindings"},
      {"resolvable after an unresolvable start is adopted", "", Join({Repeat(5, none), Repeat(20, a)}), 0, ""},
      {"adopted, then changed", "", Join({Repeat(5, none), {a}, {b}}), 7, changedAB},
      {"no traffic", a.signature, Repeat(61, Minute{a.signature, false}), 61,
       "No sniffer activity in 61 minutes, forcing agent exit"},
      {"traffic in minute 60 restarts the count", a.signature,
       Join({Repeat(59, Minute{a.signature, false}), {a}, Repeat(60, Minute{a.signature, false})}), 0, ""},
      {"no traffic replaces a change of the same minute", a.signature,
       Join({Repeat(60, Minute{a.signature, false}), {Minute{b.signature, false}}}), 61,
       "No sniffer activity in 61 minutes, forcing agent exit"},
  };
  for (const Case& c : cases) {
    WatchdogCheck check({"lo"}, "127.0.0.1:3306", false, c.first);
    int at = 0;
    std::string message;
    // The loop stops at the first message, so later minutes of a case are never checked.
    for (size_t i = 0; i < c.minutes.size() && at == 0; ++i) {
      WatchdogCheck::Outcome out = check.Check(c.minutes[i].signature, c.minutes[i].both);
      if (out.message) {
        at = int(i) + 1;
        message = *out.message;
        // noTraffic must be true exactly when the text starts with "No sniffer".
        EXPECT_EQ(out.noTraffic, message.rfind("No sniffer", 0) == 0) << c.name;
      }
    }
    EXPECT_EQ(at, c.messageAt) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(WatchdogCheck, CheckinStatesFollowTheTraffic) {
  // The signature stays constant, so only traffic drives these outcomes and no message appears.
  WatchdogCheck check({}, "0.0.0.0:3306", true, "any-10.0.0.5:3306-");
  const std::string sig = "any-10.0.0.5:3306-";
  struct Step {
    bool both;
    Checkin checkin;
    std::optional<uint32_t> quiet;
  };
  // quietMinutes is reported only for quiet minutes and restarts at 1 after a minute with traffic.
  const Step steps[] = {
      {false, Checkin::kNone, 1u},  // the first quiet minute leaves the state alone
      {false, Checkin::kError, 2u},
      {false, Checkin::kError, 3u},
      {true, Checkin::kOk, std::nullopt},
      {false, Checkin::kNone, 1u},
      {true, Checkin::kOk, std::nullopt},
  };
  int n = 0;
  for (const Step& s : steps) {
    ++n;
    WatchdogCheck::Outcome out = check.Check(sig, s.both);
    EXPECT_EQ(out.checkin, s.checkin) << "minute " << n;
    EXPECT_EQ(out.quietMinutes, s.quiet) << "minute " << n;
    EXPECT_FALSE(out.message) << "minute " << n;
  }
}

TEST(WatchdogCheck, ChangeMessageNamesDevicesSwitchAndText) {
  WatchdogCheck check({"eth0", "lo"}, "db.example:3306", true, "eth0-10.0.0.5:3306-");
  // One differing signature gives the message at once, with devices joined by spaces and the IPv6
  // switch written as true.
  auto out = check.Check("eth0-10.0.0.6:3306-", true);
  ASSERT_TRUE(out.message);
  EXPECT_EQ(*out.message,
            "Bindings ([eth0 lo]/db.example:3306/true) changed from {eth0-10.0.0.5:3306-} to {eth0-10.0.0.6:3306-}");
}

}  // namespace
}  // namespace zq::agents::proto::tcp::watchdog
