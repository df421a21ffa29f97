/*
 * Checks FinishEvent on a fully populated select event: each malformed-query error code folds the
 * event into one family and keeps its text and error, the connection-id tag follows the configured
 * level, and prepares, non-positive durations and the connection id come out finished.
 */
#include "agents/proto/mysql/sink/finish_event.h"

#include <gtest/gtest.h>

#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/query/query_id.h"

namespace zq::agents::proto::mysql {
namespace {

using namespace std::chrono_literals;

// Every field FinishEvent may change is set away from its zero, with one tag and truncated set, so
// a fold or an append shows in the result.
std::unique_ptr<QueryEvent> taggedSelect() {
  auto e = std::make_unique<QueryEvent>();
  e->query = query::QueryID("select ?");
  e->digest = "select ?";
  e->verb = "select";
  e->action = SharedText("query");
  e->text = SharedText("select 1 /* app=web */");
  e->tags = {{"app", "web"}};
  e->origin = SharedText("10.1.2.3:40000");
  e->timestamp = query::Time(1700000000000000123ns);
  e->duration = 5ms;
  e->truncated = true;
  return e;
}

TEST(FinishEvent, MalformedQueriesJoinOneFamilyAndKeepTheirText) {
  for (uint16_t code : {1064, 1149, 1096, 1054, 1102, 1103, 1221}) {
    auto e = taggedSelect();
    e->errors = code;
    FinishEvent(*e, 9, 0, DecoderSettings{});
    EXPECT_EQ(e->query, 0xd4b19dbe58d566caULL) << code;
    EXPECT_EQ(e->digest, "malformed query");
    EXPECT_EQ(e->verb, "unknown");
    EXPECT_TRUE(e->tags.empty());
    EXPECT_FALSE(e->truncated);
    // The fold replaces only the identity fields: the statement text and the error code stay.
    EXPECT_EQ(e->Text(), "select 1 /* app=web */");
    EXPECT_EQ(e->Error(), std::to_string(code));
  }
  auto other = taggedSelect();
  other->errors = 1146;  // missing table: a real query of its own family
  FinishEvent(*other, 9, 0, DecoderSettings{});
  EXPECT_EQ(other->digest, "select ?");
  // 1146 is not in the malformed list, so the digest and the one tag survive.
  EXPECT_EQ(other->tags.size(), 1u);
}

TEST(FinishEvent, ConnectionIdTag) {
  struct Case {
    uint64_t level;
    std::vector<Tag> want;
  } cases[] = {
      {0, {{"app", "web"}}},
      {1, {{"app", "web"}, {"CID", "77"}}},
      {2, {{"app", "web"}, {"CID", "77_10_1_2_3_40000_1699999999_1700000000000000123"}}},
  };
  // Level 0 adds nothing and level 1 appends the bare id 77. Any other level appends 77, the
  // origin, 1699999999 and the event's nanosecond timestamp joined by underscores and scrubbed,
  // which turns the origin's separators into underscores.
  for (const Case& c : cases) {
    DecoderSettings settings;
    settings.connIdTagLevel = c.level;
    auto e = taggedSelect();
    FinishEvent(*e, 77, 1699999999, settings);
    EXPECT_EQ(e->tags, c.want) << c.level;
  }
}

TEST(FinishEvent, VerbDurationAndConnectionId) {
  auto e = taggedSelect();
  e->action = SharedText("prepare");
  e->duration = 0ns;
  FinishEvent(*e, 0, 0, DecoderSettings{});
  EXPECT_EQ(e->verb, "prepare");
  EXPECT_EQ(e->duration, 1000ns);
  // A connection id of 0 reads back as an empty string.
  EXPECT_EQ(e->ConnectionId(), "");

  auto n = taggedSelect();
  // A negative span, as from a clock stepping back, gets the same 1000 ns floor as zero, and a
  // non-prepare action leaves the verb as it was.
  n->duration = -3ns;
  FinishEvent(*n, 12, 0, DecoderSettings{});
  EXPECT_EQ(n->duration, 1000ns);
  EXPECT_EQ(n->verb, "select");
  EXPECT_EQ(n->ConnectionId(), "12");
}

}  // namespace
}  // namespace zq::agents::proto::mysql
