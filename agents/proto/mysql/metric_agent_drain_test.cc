/*
 * Tests MetricAgentDrain and ConninfoNote. The sql_mode cases call Apply directly on a fresh
 * runtime. The hint test goes through StartMetricAgentDrain's real queue and task. It then hands a
 * captured note to a Conversation's connection state, and IdentityOfNextQuery reads the connection
 * id, user and database from the event of the next statement.
 */
#include "agents/proto/mysql/metric_agent_drain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "agents/proto/mysql/conninfo_note.h"
#include "agents/proto/mysql/testing/conversation.h"
#include "log/testing/captured_log.h"

namespace zq::agents::proto::mysql {
namespace {

using common::MetricAgentData;

// Who a connection is, as the event of its next statement tells.
struct Identity {
  std::string connectionId, user, database;
};
// Sends one COM_QUERY and an OK reply, then expects exactly one event. With any other count it
// records a failure and returns an empty Identity, so the field checks that follow fail too.
Identity IdentityOfNextQuery(testing::Conversation& cv) {
  cv.Client(testing::Pkt(testing::Cat({{3}, testing::Text("SELECT 1")})));
  cv.Server(testing::Pkt({0, 0, 0, 2, 0, 0, 0}, 1));
  const auto events = cv.Events();
  if (events.size() != 1) {
    ADD_FAILURE() << events.size() << " events";
    return {};
  }
  const auto& e = *events.front();
  return {e.ConnectionId(), std::string(e.User()), std::string(e.Database())};
}

// Builds a type-1 record named sql_mode. The fields go in the order type, name, value.
MetricAgentData SqlMode(std::string v) { return {common::kMetricAgentServerVariable, "sql_mode", std::move(v)}; }

TEST(MetricAgentDrain, SqlModeMovesTheAutomaticModesOnly) {
  struct Case {
    const char* name;
    AnsiQuotesMode start;
    std::vector<std::string> values;
    AnsiQuotesMode end;
  } cases[] = {
      {"ANSI_QUOTES switches auto-false on", kAnsiQuotesAutoOff, {"ANSI_QUOTES,ONLY_FULL_GROUP_BY"}, kAnsiQuotesAutoOn},
      {"ANSI implies it", kAnsiQuotesAutoOff, {"ANSI"}, kAnsiQuotesAutoOn},
      {"and a value without it switches back", kAnsiQuotesAutoOff, {"ANSI_QUOTES", "ONLY_FULL_GROUP_BY"},
       kAnsiQuotesAutoOff},
      {"empty sql_mode turns auto-true off", kAnsiQuotesAutoOn, {""}, kAnsiQuotesAutoOff},
      {"mode off ignores it", kAnsiQuotesOff, {"ANSI_QUOTES"}, kAnsiQuotesOff},
      {"mode on ignores it", kAnsiQuotesOn, {""}, kAnsiQuotesOn},
  };
  // Each case starts its own runtime and applies its values in order. For example, ANSI_QUOTES and
  // then ONLY_FULL_GROUP_BY move AutoOff to AutoOn and back to AutoOff, while the fixed On and Off
  // modes never change.
  for (const auto& c : cases) {
    auto rt = std::make_shared<DecoderRuntime>(c.start);
    MetricAgentDrain drain(rt, {});
    for (const auto& v : c.values) drain.Apply(SqlMode(v));
    EXPECT_EQ(rt->ansiQuotesMode(), c.end) << c.name;
  }
}

TEST(MetricAgentDrain, UnreadableSqlModeWarnsOncePerRun) {
  log::testing::CapturedLog logs;
  auto rt = std::make_shared<DecoderRuntime>(kAnsiQuotesAutoOff);
  MetricAgentDrain drain(rt, {});
  // The quote in the value ends the wrapped SET string early, so getSqlMode rejects it. The
  // second, identical value belongs to the same run of bad values and logs nothing.
  drain.Apply(SqlMode("x' + @y + '"));
  drain.Apply(SqlMode("x' + @y + '"));
  EXPECT_EQ(logs.Count("invalid sql_mode from metrics:"), 1u);
  drain.Apply(SqlMode("ANSI_QUOTES"));
  EXPECT_EQ(logs.Count("changed default ANSI_QUOTES to TRUE"), 1u);
  // A good value came between, so this bad value starts a new run and warns a second time.
  drain.Apply(SqlMode("x' + @y + '"));
  EXPECT_EQ(logs.Count("invalid sql_mode from metrics:"), 2u);
  EXPECT_EQ(rt->ansiQuotesMode(), kAnsiQuotesAutoOn);
}

// What the capture side is handed: endpoint, urgency and the note, which
// a real connection state then takes.
struct Handed {
  std::string endpoint;
  bool urgent;
  tcp::stream::ConnectionNotePtr note;
};

TEST(MetricAgentDrain, HintsGoToTheCaptureSide) {
  log::testing::CapturedLog logs(log::kDebug);
  std::vector<Handed> got;
  tcp::stream::ConnectionHints hints;
  hints.HintConnection = [&](const std::string& endpoint, tcp::stream::ConnectionNotePtr note, bool urgent) {
    got.push_back({endpoint, urgent, std::move(note)});
  };
  auto rt = std::make_shared<DecoderRuntime>(kAnsiQuotesAutoOff);
  // The records are taken on the drain's own task, not on this thread. That is why the checks
  // below wait for the last record to take effect.
  auto queue = StartMetricAgentDrain(rt, hints);
  queue->send({common::kMetricAgentConninfo, "10.0.0.5:41000", "12\nbob\nshop\n1234\n5"});  // a query running
  // "1.2.3" has five characters, under the minimum of seven, so it is only logged at debug level.
  queue->send({common::kMetricAgentConninfo, "1.2.3", "13\namy\ncrm\n0\n0"});  // shorter than 7: refused
  queue->send({common::kMetricAgentConninfo, "10.0.0.6:41000", "13\namy\ncrm\n0\n0"});  // nothing running
  queue->send({common::kMetricAgentServerVariable, "version", "10.11"});
  // Only type 2 is a hint, so this server variable is not handed on, even though its name looks
  // like an endpoint.
  queue->send({common::kMetricAgentServerVariable, "10.0.0.7:41000", "14\nzoe\nhr\n0\n0"});  // only type 2 is a hint
  queue->send({9, "other", "kind"});
  queue->send(SqlMode("ANSI_QUOTES"));
  // Waits up to 2000 times 5 ms. The sql_mode record was sent last, so once the mode has changed,
  // every record before it has been taken.
  for (int i = 0; i < 2000 && rt->ansiQuotesMode() != kAnsiQuotesAutoOn; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rt->ansiQuotesMode(), kAnsiQuotesAutoOn);  // every record before it was taken
  EXPECT_EQ(queue->capacity(), kMetricAgentQueueSize);
  // Closing the queue ends Run's loop.
  queue->close();
  EXPECT_EQ(logs.Count("MetricAgentConninfoHint: invalid host 1.2.3"), 1u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].endpoint, "10.0.0.5:41000");
  EXPECT_TRUE(got[0].urgent);
  EXPECT_EQ(got[1].endpoint, "10.0.0.6:41000");
  EXPECT_FALSE(got[1].urgent);

  // A connection whose login was missed learns its identity from the note.
  testing::Conversation cv;
  ASSERT_TRUE(got[1].note);
  // The note is delivered before any login was seen, so the identity in the next event can only
  // come from the note's fields.
  got[1].note->DeliverTo(cv.state());
  const Identity id = IdentityOfNextQuery(cv);
  EXPECT_EQ(id.connectionId, "13");
  EXPECT_EQ(id.user, "amy");
  EXPECT_EQ(id.database, "crm");
}

// A note reaches only the connection states it was made for: a handler of
// another decoder is neither called nor written to, and the same note still
// gives a MySQL connection state its identity afterwards.
TEST(ConninfoNote, OtherHandlersLeaveItAlone) {
  // This handler stands for another decoder. It counts every callback and has a byte area, so that
  // a note calling it or writing into it would show.
  struct Other : tcp::stream::TcpConnectionHandler {
    int calls = 0;
    uint8_t bytes[256] = {};
    void OnClear() override { ++calls; }
    tcp::stream::DecoderResponse OnRequest(PacketTime, tcp::stream::TcpReader&) override {
      ++calls;
      return tcp::stream::DecoderResponse::kConsumed;
    }
    void OnReset() override { ++calls; }
    tcp::stream::DecoderResponse OnResponse(PacketTime, tcp::stream::TcpReader&) override {
      ++calls;
      return tcp::stream::DecoderResponse::kConsumed;
    }
  } other;
  const auto note = ConninfoNote({common::kMetricAgentConninfo, "10.0.0.6:41000", "13\namy\ncrm\n0\n0"});
  note->DeliverTo(other);
  EXPECT_EQ(other.calls, 0);
  const uint8_t zeros[sizeof other.bytes] = {};
  EXPECT_EQ(std::memcmp(other.bytes, zeros, sizeof zeros), 0);

  testing::Conversation cv;
  // The same note, delivered after the foreign handler ignored it, still gives a MySQL connection
  // state its identity.
  note->DeliverTo(cv.state());
  const Identity id = IdentityOfNextQuery(cv);
  EXPECT_EQ(id.connectionId, "13");
  EXPECT_EQ(id.user, "amy");
}

}  // namespace
}  // namespace zq::agents::proto::mysql
