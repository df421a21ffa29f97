/*
 * Builds streams by hand from the encoding helpers and checks the reader against them. The cases
 * cover plain records read at several source steps, matching fields by name while skipping other
 * fields of every accepted kind, a table of broken streams, and the limit on stored definitions.
 * Every broken stream must give no record and an error other than the end-of-stream status.
 */
#include "agents/common/gob/record_reader.h"

#include <gtest/gtest.h>

#include "agents/common/gob/testing.h"

namespace zq::agents::common::gob {
namespace {

using testing::Hex;
using testing::StringSource;

// A definition message carries the negated id followed by the definition, which is the form Take
// treats as a definition.
std::string Def(const TypeDef& t) {
  std::string body, out;
  AppendInt(body, -t.Id);
  AppendTypeDef(body, t);
  AppendMessage(out, body);
  return out;
}

// A value message: type id, then raw field bytes (deltas and values).
std::string Value(TypeId id, const std::string& fields) {
  std::string body, out;
  AppendInt(body, id);
  body += fields;
  AppendMessage(out, body);
  return out;
}

std::string Text(std::string_view s) {
  std::string out;
  AppendBytes(out, s);
  return out;
}

// Its fields are listed in the order Type, Name, Value, so a delta of 1 steps from each field to
// the next.
const TypeDef kRecord{Kind::kRecord, "MetricAgentData", 65,
                      {{"Type", kUintId}, {"Name", kStringId}, {"Value", kStringId}}, 0, 0};

// Stops at the first failing Read and leaves that status in `end`. A clean stream ends with
// OutOfRange.
std::vector<MetricAgentData> ReadAll(const std::string& stream, absl::Status& end, size_t step = 4096) {
  StringSource src(stream, step);
  MetricAgentDataReader r(src);
  std::vector<MetricAgentData> got;
  for (;;) {
    MetricAgentData d;
    end = r.Read(d);
    if (!end.ok()) return got;
    got.push_back(d);
  }
}

TEST(GobRecordReader, ReadsRecordsAfterTheirDefinition) {
  // In each value, a delta of 1 selects Type, then Name, then Value, and the zero byte ends the
  // record. The last value holds only that zero byte.
  std::string stream = Def(kRecord) +
                       Value(65, "\x01\x01" + std::string("\x01") + Text("sql_mode") + "\x01" +
                                     Text("ANSI_QUOTES") + std::string(1, '\0')) +
                       Value(65, "\x01\x02\x01" + Text("10.0.0.5:41000") + "\x01" +
                                     Text("12\nbob\nshop\n1234\n5") + std::string(1, '\0')) +
                       Value(65, std::string(1, '\0'));  // every field zero
  // The same stream must give the same three records whatever step the source is given.
  for (size_t step : {size_t{1}, size_t{3}, size_t{4096}}) {
    absl::Status end;
    auto got = ReadAll(stream, end, step);
    EXPECT_TRUE(absl::IsOutOfRange(end)) << end;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Type, 1);
    EXPECT_EQ(got[0].Name, "sql_mode");
    EXPECT_EQ(got[0].Value, "ANSI_QUOTES");
    EXPECT_EQ(got[1].Type, 2);
    EXPECT_EQ(got[1].Name, "10.0.0.5:41000");
    EXPECT_EQ(got[1].Value, "12\nbob\nshop\n1234\n5");
    EXPECT_EQ(got[2].Type, 0);
    EXPECT_EQ(got[2].Name, "");
  }
}

TEST(GobRecordReader, MatchesFieldsByNameAndSkipsTheRest) {
  // A peer whose record has more fields, in another order, of every kind
  // this link accepts, and whose inner types are defined after the record.
  TypeDef rec{Kind::kRecord, "Other", 70,
              {{"Extra", kIntId},
               {"Value", kStringId},
               {"List", 71},
               {"Map", 72},
               {"Inner", 73},
               {"Type", kUintId},
               {"Flag", kBoolId},
               {"F", kFloatId},
               {"B", kBytesId},
               {"Name", kStringId},
               {"Plan", kInterfaceId}},
              0, 0};
  TypeDef list{Kind::kList, "[]string", 71, {}, 0, kStringId};
  TypeDef map{Kind::kMap, "map[string]int", 72, {}, kStringId, kIntId};
  TypeDef inner{Kind::kRecord, "Inner", 73, {{"X", kUintId}, {"L", 71}}, 0, 0};
  std::string fields;
  fields += "\x01" + std::string("\x03");                 // Extra = -2
  fields += "\x01" + Text("v");                           // Value
  fields += "\x01\x02" + Text("a") + Text("bc");          // List
  fields += "\x01\x01" + Text("k") + "\x04";              // Map {k: 2}
  fields += "\x01\x01\x05\x01\x01" + Text("z") + std::string(1, '\0');  // Inner {5, [z]}
  fields += "\x01\x02";                                   // Type = 2
  fields += "\x01\x01";                                   // Flag
  fields += "\x01" + Hex("FE F0 3F");                     // F = 1.0
  fields += "\x01" + Text("\xff\x00");                    // B
  fields += "\x01" + Text("n");                           // Name; Plan not sent
  fields.push_back('\0');
  // The inner types are defined after the record but before the value. They are only looked up
  // while decoding, so that order is accepted.
  std::string stream = Def(rec) + Def(list) + Def(map) + Def(inner) + Value(70, fields);
  absl::Status end;
  auto got = ReadAll(stream, end);
  ASSERT_EQ(got.size(), 1u) << end;
  EXPECT_EQ(got[0].Type, 2);
  EXPECT_EQ(got[0].Name, "n");
  EXPECT_EQ(got[0].Value, "v");
}

TEST(GobRecordReader, BrokenStreamsAreDecodeErrors) {
  const std::string end(1, '\0');
  TypeDef noFields{Kind::kRecord, "R", 65, {{"Other", kStringId}}, 0, 0};
  TypeDef typeAsText{Kind::kRecord, "R", 65, {{"Type", kStringId}}, 0, 0};
  TypeDef nameAsBytes{Kind::kRecord, "R", 65, {{"Name", kBytesId}}, 0, 0};
  TypeDef withPlan{Kind::kRecord, "R", 65, {{"Name", kStringId}, {"Plan", kInterfaceId}}, 0, 0};
  TypeDef withComplex{Kind::kRecord, "R", 65, {{"Name", kStringId}, {"C", kComplexId}}, 0, 0};
  TypeDef withUndefined{Kind::kRecord, "R", 65, {{"Name", kStringId}, {"U", 99}}, 0, 0};
  TypeDef withList{Kind::kRecord, "R", 65, {{"Name", kStringId}, {"L", 66}}, 0, 0};
  TypeDef withMap{Kind::kRecord, "R", 65, {{"Name", kStringId}, {"M", 67}}, 0, 0};
  TypeDef selfList{Kind::kList, "L", 66, {}, 0, 66};
  TypeDef map{Kind::kMap, "M", 67, {}, kStringId, kStringId};
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "\x01";
  deep += '\0';
  struct Case {
    const char* name;
    const char* want;  // part of the error text
    std::string stream;
  } cases[] = {
      {"value of an undefined type", "undefined type 65", Value(65, end)},
      {"value of a predefined type", "undefined type 6", Value(6, Text("x"))},
      {"value of a list type", "not a record", Def(selfList) + Value(66, end)},
      {"record without Type, Name or Value", "none of the fields", Def(noFields) + Value(65, end)},
      {"Type sent as text", "Type is not an unsigned", Def(typeAsText) + Value(65, "\x01" + Text("1") + end)},
      {"Type above 255", "Type 256 out of range", Def(kRecord) + Value(65, "\x01" + Hex("FE 01 00") + end)},
      {"Name sent as bytes", "Name is not a text", Def(nameAsBytes) + Value(65, "\x01" + Text("n") + end)},
      {"interface value", "interface values", Def(withPlan) + Value(65, "\x02\x01\x01x" + end)},
      {"complex number", "complex numbers", Def(withComplex) + Value(65, "\x02\x02\x02" + end)},
      {"field of an undefined type", "undefined type 99", Def(withUndefined) + Value(65, "\x02\x00" + end)},
      {"field beyond the definition", "beyond the record", Def(kRecord) + Value(65, "\x04\x01" + end)},
      {"record not ended", "truncated field number", Def(kRecord) + Value(65, "\x01\x01")},
      {"extra data after the record", "extra data", Def(kRecord) + Value(65, end + "x")},
      {"text longer than its message", "truncated Name", Def(kRecord) + Value(65, "\x02\x7f" + end)},
      {"list count beyond the message", "bad list count", Def(withList) + Def(selfList) + Value(65, "\x02\x7f" + end)},
      {"map count beyond the message", "bad map count", Def(withMap) + Def(map) + Value(65, "\x02\x7f\x00\x00" + end)},
      {"nesting too deep", "nested too deeply", Def(withList) + Def(selfList) + Value(65, "\x02" + deep + end)},
      {"defined twice", "defined twice", Def(kRecord) + Def(kRecord)},
      {"reserved id", "reserved type id 30", Def(TypeDef{Kind::kRecord, "R", 30, {{"Name", kStringId}}, 0, 0})},
      {"array definition", "array types", Hex("09 FF 83 01 01 02 FF 84 00 00")},
      {"custom encoder definition", "custom-encoded", Hex("05 FF 83 05 00 00")},
      {"empty definition", "empty type definition", Hex("03 FF 83 00")},
      {"two kinds in one definition", "more than one kind", Hex("0C FF 83 02 01 02 FF 84 00 00 01 00 00")},
      {"truncated definition", "truncated type definition", Hex("04 FF 83 03 01")},
  };
  for (const auto& c : cases) {
    absl::Status status;
    auto got = ReadAll(c.stream, status);
    EXPECT_TRUE(got.empty()) << c.name;
    EXPECT_FALSE(status.ok()) << c.name;
    EXPECT_FALSE(absl::IsOutOfRange(status)) << c.name << ": " << status;
    EXPECT_NE(status.message().find(c.want), std::string::npos) << c.name << ": " << status;
  }
}

TEST(GobRecordReader, TooManyDefinitionsAreRefused) {
  std::string stream;
  // This defines one more type than TypeTable::kMaxTypes. The table must refuse the last
  // definition with ResourceExhausted rather than with a decode error.
  for (TypeId id = 65; id < 65 + static_cast<TypeId>(TypeTable::kMaxTypes) + 1; ++id) {
    stream += Def(TypeDef{Kind::kList, "", id, {}, 0, kStringId});
  }
  absl::Status status;
  ReadAll(stream, status);
  EXPECT_TRUE(absl::IsResourceExhausted(status)) << status;
}

}  // namespace
}  // namespace zq::agents::common::gob
