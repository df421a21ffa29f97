#include "tools/zq-replay/event_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agents/proto/mysql/sink/query_event.h"

namespace zq::tools::replay {
namespace {

using agents::proto::mysql::QueryEvent;
using agents::proto::query::SharedText;

TEST(EventJson, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a\nb\tc\x01", "\"a\\nb\\tc\\u0001\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"x\x7fy ~", "\"x\x7fy ~\""},
      {"\"ab\\", "\"\\\"ab\\\\\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Plain bytes are copied several at a time (a short text in two words
// that overlap, a longer one sixteen or eight at a time): a byte that
// needs escaping, or one just beside the plain range, at any place of a
// text of any length up to past those widths comes out as it does alone.
TEST(EventJson, EscapesAnywhereInLongRuns) {
  const uint8_t bytes[] = {0x00, 0x01, 0x09, 0x0a, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x5b,
                           0x5c, 0x5d, 0x7e, 0x7f, 0x80, 0xc3, 0xfe, 0xff};
  for (uint8_t b : bytes) {
    std::string alone;
    AppendJsonString(alone, std::string(1, static_cast<char>(b)));
    const std::string escaped = alone.substr(1, alone.size() - 2);
    for (size_t len = 1; len <= 35; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string in(len, 'a');
        in[at] = static_cast<char>(b);
        std::string out;
        AppendJsonString(out, in);
        EXPECT_EQ(out, absl::StrCat("\"", std::string(at, 'a'), escaped, std::string(len - 1 - at, 'a'), "\""))
            << "byte " << int(b) << " at " << at << " of " << len;
      }
    }
  }
}

// A line longer than the writer's buffer goes out in pieces: a byte that
// needs escaping, or a multi-byte sequence, comes out whole wherever a
// piece ends, on either side of the length from which a text is written
// in pieces.
TEST(EventJson, LongTextsComeOutWholeAcrossPieces) {
  struct Unit {
    const char* in;
    const char* out;
  } units[] = {
      {"\xe2\x82\xac", "\xe2\x82\xac"},          // three bytes
      {"\xf0\x9d\x84\x9e", "\xf0\x9d\x84\x9e"},  // four bytes
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xc3", "\\ufffd"},  // cut short
      {"\xff", "\\ufffd"},
      {"\"", "\\\""},
      {"\x01", "\\u0001"},
  };
  for (const Unit& u : units) {
    for (size_t total : {size_t{680}, size_t{684}, size_t{1500}}) {
      for (size_t at = 0; at <= total; ++at) {
        const std::string in = std::string(at, 'a') + u.in + std::string(total - at, 'b');
        std::string out = "kept";
        AppendJsonString(out, in);
        ASSERT_EQ(out, "kept\"" + std::string(at, 'a') + u.out + std::string(total - at, 'b') + "\"")
            << "unit " << u.out << " at " << at << " of " << total;
      }
    }
  }
}

// Every number member, at each length of its digits and at its type's ends.
TEST(EventJson, NumbersAtEveryLength) {
  std::vector<uint64_t> values = {0, UINT64_MAX, uint64_t{INT64_MAX}};
  for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p * 10 - 1);
  }
  for (uint64_t v : values) {
    QueryEvent e;
    e.affectedRows = v;
    const auto s = static_cast<int64_t>(v & uint64_t{INT64_MAX});
    e.timestamp = agents::proto::query::Time(std::chrono::nanoseconds(s));
    e.duration = std::chrono::nanoseconds(-s);
    e.warnings = static_cast<uint32_t>(v);
    std::string line;
    AppendEventJson(line, e, false);
    EXPECT_EQ(line.rfind("{\"ts\": " + std::to_string(s) + ",", 0), 0u) << line;
    EXPECT_NE(line.find("\"duration_ns\": " + std::to_string(-s) + ","), std::string::npos) << line;
    EXPECT_NE(line.find("\"warnings\": " + std::to_string(static_cast<uint32_t>(v)) + ","), std::string::npos) << line;
    EXPECT_NE(line.find("\"affected_rows\": " + std::to_string(v) + ","), std::string::npos) << line;
  }
  QueryEvent lowest;
  lowest.timestamp = agents::proto::query::Time(std::chrono::nanoseconds(INT64_MIN));
  std::string line;
  AppendEventJson(line, lowest, false);
  EXPECT_EQ(line.rfind("{\"ts\": " + std::to_string(INT64_MIN) + ",", 0), 0u) << line;
}

TEST(EventJson, WholeEventParses) {
  QueryEvent e;
  e.timestamp = agents::proto::query::Time(std::chrono::nanoseconds(1700000000123456789LL));
  e.origin = SharedText("10.0.0.1:5555");
  e.connectionId = 7;
  e.user = SharedText("zq");
  e.database = SharedText("db");
  e.action = SharedText("query");
  e.verb = "select";
  e.digest = "select ?";
  e.query = 0x0123456789abcdefULL;
  e.duration = std::chrono::nanoseconds(1500);
  e.errors = 1146;
  e.warnings = 2;
  e.affectedRows = 3;
  e.tags = {{"app", "web"}};
  e.text = SharedText("select \"x\"\xff");
  std::string line;
  AppendEventJson(line, e, true);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["ts"], 1700000000123456789LL);
  EXPECT_EQ(j["origin"], "10.0.0.1:5555");
  EXPECT_EQ(j["conn_id"], "7");
  EXPECT_EQ(j["db"], "db");
  EXPECT_EQ(j["query_id"], "0123456789abcdef");
  EXPECT_EQ(j["duration_ns"], 1500);
  EXPECT_EQ(j["error"], "1146");
  EXPECT_EQ(j["warnings"], 2);
  EXPECT_EQ(j["text_empty_reason"], "");
  EXPECT_EQ(j["affected_rows"], 3);
  EXPECT_EQ(j["truncated"], false);
  EXPECT_EQ(j["tags"], nlohmann::json::parse(R"([["app","web"]])"));
  EXPECT_EQ(j["text"], "select \"x\"\xef\xbf\xbd");

  std::string noText;
  AppendEventJson(noText, e, false);
  EXPECT_FALSE(nlohmann::json::parse(noText).contains("text"));

  // A withheld text says why it is missing.
  QueryEvent withheld;
  withheld.verb = "set";
  withheld.textEmptyReason = SharedText("sensitive-data");
  std::string w;
  AppendEventJson(w, withheld, true);
  auto jw = nlohmann::json::parse(w);
  EXPECT_EQ(jw["text"], "");
  EXPECT_EQ(jw["text_empty_reason"], "sensitive-data");
}


// Any other implementation of the interface: every read forwarded to a
// MySQL record, so the two ways of writing a line can be compared.
class Forwarded final : public agents::proto::query::QueryEvent {
 public:
  explicit Forwarded(const QueryEvent& e) : e_(e) {}
  std::string_view Action() const override { return e_.Action(); }
  uint64_t AffectedRows() const override { return e_.AffectedRows(); }
  std::string_view ApplicationName() const override { return e_.ApplicationName(); }
  bool BadIndexFlag() const override { return e_.BadIndexFlag(); }
  std::string ConnectionId() const override { return e_.ConnectionId(); }
  std::string_view Database() const override { return e_.Database(); }
  std::string_view Digest() const override { return e_.Digest(); }
  bool DigestIsTruncated() const override { return e_.DigestIsTruncated(); }
  std::chrono::nanoseconds Duration() const override { return e_.Duration(); }
  std::string Error() const override { return e_.Error(); }
  uint64_t ExaminedRows() const override { return e_.ExaminedRows(); }
  bool IsBlacklisted() const override { return e_.IsBlacklisted(); }
  bool IsCursorOp() const override { return e_.IsCursorOp(); }
  std::chrono::nanoseconds LockTime() const override { return e_.LockTime(); }
  bool NoIndexFlag() const override { return e_.NoIndexFlag(); }
  std::string_view Origin() const override { return e_.Origin(); }
  uint64_t QueryID() const override { return e_.QueryID(); }
  uint64_t SentRows() const override { return e_.SentRows(); }
  bool SlowQueryFlag() const override { return e_.SlowQueryFlag(); }
  const std::vector<agents::proto::query::Tag>& Tags() const override { return e_.Tags(); }
  const std::string& Text() const override { return e_.Text(); }
  std::string_view TextEmptyReason() const override { return e_.TextEmptyReason(); }
  bool TextIsEmpty() const override { return e_.TextIsEmpty(); }
  agents::proto::query::Time Timestamp() const override { return e_.Timestamp(); }
  std::string_view User() const override { return e_.User(); }
  std::string_view Verb() const override { return e_.Verb(); }
  uint32_t Warnings() const override { return e_.Warnings(); }

 private:
  const QueryEvent& e_;
};

// The MySQL record's line is written from its fields; any other event's
// through the interface. Both give the same bytes, ids of every length
// and the unknown (0) ones included.
TEST(EventJson, TheRecordsLineIsTheInterfacesLine) {
  struct Case {
    const char* name;
    uint32_t connectionId;
    uint16_t errors;
    bool truncated;
    std::vector<agents::proto::query::Tag> tags;
  };
  const Case cases[] = {
      {"unknown ids", 0, 0, false, {}},
      {"one-digit ids", 7, 1, false, {{"app", "web"}}},
      {"longest ids", UINT32_MAX, UINT16_MAX, true, {{"a", "1"}, {"b\"", "\n"}}},
      {"a malformed query's error", 123456, 1064, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryEvent e;
    e.timestamp = agents::proto::query::Time(std::chrono::nanoseconds(1700000000123456789LL));
    e.origin = SharedText("10.0.0.1:5555");
    e.connectionId = c.connectionId;
    e.user = SharedText("zq");
    e.action = SharedText("query");
    e.verb = "select";
    e.digest = "select ?";
    e.errors = c.errors;
    e.truncated = c.truncated;
    e.tags = c.tags;
    e.text = SharedText("select 1");
    for (bool withText : {false, true}) {
      std::string direct, forwarded;
      AppendEventJson(direct, e, withText);
      AppendEventJson(forwarded, Forwarded(e), withText);
      EXPECT_EQ(direct, forwarded);
    }
  }
}

}  // namespace
}  // namespace zq::tools::replay
