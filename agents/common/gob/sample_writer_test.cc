/*
 * Checks the sample encoding in several ways. It compares two hand-written byte examples and
 * round-trips every definition through DecodeTypeDef. It checks that a writer sends its
 * definitions only once and checks the ids and names the sample record points at. The writer test
 * builds its expected stream from the same helpers, so it checks order and repetition rather than
 * exact bytes.
 */
#include "agents/common/gob/sample_writer.h"

#include <gtest/gtest.h>

#include "agents/common/gob/testing.h"

namespace zq::agents::common::gob {
namespace {

using testing::Hex;
using testing::StringSink;
using testing::ToHex;

// Frames one definition the way Write does: the negated id, then the body, with the byte count in
// front.
std::string DefinitionMessage(const TypeDef& t) {
  std::string body, out;
  AppendInt(body, -t.Id);
  AppendTypeDef(body, t);
  AppendMessage(out, body);
  return out;
}

TEST(GobSampleWriter, RecordDefinitionMatchesTheExample) {
  // With base 65, id 66 is the place of the unnamed Id/Message record.
  TypeDef t{Kind::kRecord, "", 66, {{"Id", kStringId}, {"Message", kStringId}}, 0, 0};
  EXPECT_EQ(ToHex(DefinitionMessage(t)),
            ToHex(Hex("1F FF 83 03 01 02 FF 84 00 01 02 01 02 49 64 01 0C 00 01 07 4D 65 73 73 61 67"
                      " 65 01 0C 00 00 00")));
}

TEST(GobSampleWriter, SampleValueMatchesTheExample) {
  api_client::QuerySample s;
  s.Query = 1;
  s.Database = "db";
  s.Host = 42;
  s.Ts = 100;
  s.Latency = 0.5;
  s.Text = "select 1";
  std::string out;
  // The fields set here are 0, 1, 5, 6, 7 and 8, so the deltas written are 1, 1, 4, 1, 1 and 1.
  // Latency 0.5 takes the byte-reversed float form.
  AppendQuerySample(out, s, 65);
  EXPECT_EQ(ToHex(out), ToHex(Hex("1B FF 82 01 01 01 02 64 62 04 2A 01 64 01 FE E0 3F 01 08 73 65 6C"
                                  " 65 63 74 20 31 00")));
}

TEST(GobSampleWriter, EveryFilledFieldIsSentAndTheEmptyOnesAreNot) {
  api_client::QuerySample s;
  s.Truncated = true;
  s.SampleWarnings = 3;
  s.ConnectionId = "7";
  s.TextEmptyReason = "r";
  // FailedRules and Internal are filled to show that AppendQuerySample ignores them.
  s.FailedRules.push_back({"x", "y"});  // never sent by this agent
  s.Internal["k"] = "v";
  std::string out;
  // The deltas written are 10 (field 9 after the start value -1), then 2, 4 and 2 for fields 11,
  // 15 and 17.
  AppendQuerySample(out, s, 65);
  // Truncated (9), SampleWarnings (11), ConnectionId (15), TextEmptyReason (17).
  EXPECT_EQ(ToHex(out), "0D FF 82 0A 01 02 03 04 01 37 02 01 72 00");
}

TEST(GobSampleWriter, DefinitionsDecodeBackToThemselves) {
  for (const TypeDef& t : QuerySampleTypes(65)) {
    std::string body;
    // Only the body is encoded, with no id or frame, because DecodeTypeDef fails if any byte is
    // left after the definition.
    AppendTypeDef(body, t);
    Cursor in(body);
    TypeDef back;
    ASSERT_TRUE(DecodeTypeDef(in, back).ok()) << t.Name;
    EXPECT_EQ(back, t) << t.Name;
  }
}

TEST(GobSampleWriter, DefinitionsPrecedeTheFirstSampleOnly) {
  StringSink sink;
  api_client::QuerySample s;
  s.Query = 1;
  std::string defs;
  for (const TypeDef& t : QuerySampleTypes(65)) defs += DefinitionMessage(t);
  std::string value;
  AppendQuerySample(value, s, 65);

  QuerySampleWriter w(sink);
  ASSERT_TRUE(w.Write(s).ok());
  EXPECT_EQ(ToHex(sink.out), ToHex(defs + value));
  sink.out.clear();
  // A second write on the same writer must carry only the value.
  ASSERT_TRUE(w.Write(s).ok());
  EXPECT_EQ(ToHex(sink.out), ToHex(value));

  // A new connection's stream starts over.
  StringSink again;
  // A fresh writer starts with defined_ false, so it sends the definitions again.
  QuerySampleWriter w2(again);
  ASSERT_TRUE(w2.Write(s).ok());
  EXPECT_EQ(ToHex(again.out), ToHex(defs + value));
}

TEST(GobSampleWriter, DefinitionOrderAndNames) {
  const auto defs = QuerySampleTypes(65);
  ASSERT_EQ(defs.size(), 5u);
  EXPECT_EQ(defs[0].Name, "QuerySample");
  EXPECT_EQ(defs[0].Fields.size(), 18u);
  // The sample's field entries must name the ids of the list, the explain record and the map built
  // beside it, not the predefined ids.
  EXPECT_EQ(defs[0].Fields[13], (FieldDef{"FailedRules", defs[1].Id}));
  EXPECT_EQ(defs[0].Fields[14], (FieldDef{"ExplainError", defs[3].Id}));
  EXPECT_EQ(defs[0].Fields[16], (FieldDef{"Internal", defs[4].Id}));
  EXPECT_EQ(defs[1].Name, "[]*api_client.RuleResult");
  EXPECT_EQ(defs[1].Elem, defs[2].Id);
  EXPECT_EQ(defs[2].Name, "");
  EXPECT_EQ(defs[3].Name, "ExplainError");
  EXPECT_EQ(defs[4].Name, "map[string][]uint8");
  EXPECT_EQ(defs[4].Key, kStringId);
  EXPECT_EQ(defs[4].Elem, kBytesId);
}

}  // namespace
}  // namespace zq::agents::common::gob
