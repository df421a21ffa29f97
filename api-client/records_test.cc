/*
 * Pins the exact encoded text of each record against literal strings. This covers key order,
 * omitted and null fields, decimal-text ids, base64 bytes, and number forms. Other cases cover
 * text escaping, replacement of invalid UTF-8, and the NaN and infinity errors. Every comparison
 * goes through EncodeJSON, so the tests check the encoder together with the ToJSON builders.
 */
#include "api-client/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zq::api_client {
namespace {

// A failed encoding records a non-fatal failure and yields an empty string, so the caller's
// EXPECT_EQ also fails and shows the wanted text.
std::string Enc(const Json& j) {
  auto s = EncodeJSON(j);
  EXPECT_TRUE(s.ok()) << s.status();
  return s.ok() ? *s : "";
}

TEST(Records, FieldOrderOmissionsAndNulls) {
  // With no tasks, ListJSON writes "tasks":null rather than an empty array.
  AgentStatus st{4242, "1.2.3", 1700000000, "abc", 1700000100, {}};
  EXPECT_EQ(Enc(ToJSON(st)),
            R"({"pid":4242,"version":"1.2.3","started":1700000000,"sha":"abc","ts":1700000100,"tasks":null})");
  st.tasks = {{"capture", "OK", "", 5}};
  EXPECT_EQ(Enc(ToJSON(st)), R"({"pid":4242,"version":"1.2.3","started":1700000000,"sha":"abc","ts":1700000100,)"
                             R"("tasks":[{"name":"capture","status":"OK","event":"","ts":5}]})");

  AgentFeature f{"capture", "d", "on", "info", "x", {}, 9};
  EXPECT_EQ(Enc(ToJSON(f)),
            R"({"name":"capture","description":"d","state":"on","severity":"info","extra":"x","ts":9})");
  // zeta is given first, but the map sorts, so "alpha" is written first.
  f.attributes = {{"zeta", "1"}, {"alpha", "2"}};
  EXPECT_EQ(Enc(ToJSON(f)), R"({"name":"capture","description":"d","state":"on","severity":"info","extra":"x",)"
                            R"("attributes":{"alpha":"2","zeta":"1"},"ts":9})");

  ConfigData cd;
  // "b" is set before "a" but written after it. With no value, no source and not sensitive, it
  // encodes as just {"value":null}.
  cd.Elems["b"] = ConfigElem{std::nullopt, "", false};
  cd.Elems["a"] = ConfigElem{"v", "env", true};
  EXPECT_EQ(Enc(ToJSON(cd)), R"({"Elems":{"a":{"value":"v","source":"env","sensitive":true},"b":{"value":null}}})");

  Event e;
  e.start = 1;
  e.uuid = "u";
  e.host = 7;
  e.type = "t";
  e.group = "system";
  e.metric = "m";
  e.duration = 1.5;
  e.level = "warn";
  // The score 2.0 goes through Number and prints as 2, while the duration 1.5 keeps its fraction.
  // The maximum digest must come out as decimal text.
  e.score = 2;
  e.digest = std::numeric_limits<uint64_t>::max();
  e.message = "msg";
  e.meta = "";
  EXPECT_EQ(Enc(ToJSON(e)), R"({"start":1,"uuid":"u","host":7,"type":"t","group":"system","metric":"m",)"
                            R"("duration":1.5,"level":"warn","score":2,"digest":"18446744073709551615",)"
                            R"("message":"msg","meta":""})");
  e.category = "c";
  e.action = "a";
  e.alert = 3;
  // Once set, the optional fields appear at their field positions: "category" falls between "type"
  // and "group", not at the end.
  e.internal = e.resolved = true;
  EXPECT_EQ(Enc(ToJSON(e)), R"({"start":1,"uuid":"u","host":7,"type":"t","category":"c","group":"system",)"
                            R"("metric":"m","duration":1.5,"level":"warn","score":2,)"
                            R"("digest":"18446744073709551615","message":"msg","meta":"","action":"a",)"
                            R"("alert":3,"internal":true,"resolved":true})");

  // This id is above the int64 maximum, so only the text form keeps it exact.
  Query q{12345678901234567890ull, 100, "mysql", "select ?", {}};
  EXPECT_EQ(Enc(ToJSON(q)), R"({"id":"12345678901234567890","created":100,"type":"mysql",)"
                            R"("digest":"select ?","tags":null})");
  // The keys come out sorted (a before b), but the list ["2","1"] keeps its order.
  q.tags = {{"b", {"2", "1"}}, {"a", {"x"}}};
  EXPECT_EQ(Enc(ToJSON(q)), R"({"id":"12345678901234567890","created":100,"type":"mysql",)"
                            R"("digest":"select ?","tags":{"a":["x"],"b":["2","1"]}})");
  EXPECT_EQ(Enc(ListJSON(std::vector<Query>{})), "null");
}

TEST(Records, QuerySample) {
  QuerySample s;
  s.Query = 99;
  s.Database = "db";
  s.User = "u";
  s.Origin = "o";
  s.ApplicationName = "app";
  s.Host = 7;
  s.Ts = 3;
  s.Latency = 0.25;
  s.Text = "select 1";
  // Internal is set to prove it never shows up in the output.
  s.Internal = {{"k", "never"}};
  EXPECT_EQ(Enc(ToJSON(s)), R"({"query":"99","db":"db","user":"u","origin":"o","applicationName":"app",)"
                            R"("host":7,"ts":3,"latency":0.25,"text":"c2VsZWN0IDE=","truncated":false,)"
                            R"("FailedRules":null})");
  s.SampleError = "e";
  s.SampleWarnings = 2;
  // The plan's keys are written back ascending, "a" before "z", whatever order the source text
  // had.
  s.Plan = nlohmann::json::parse(R"({"z":1,"a":[true]})");
  // The empty message of r1 is omitted, while r2 keeps its message.
  s.FailedRules = {{"r1", ""}, {"r2", "why"}};
  s.explainError = ExplainError{1064, "ER_PARSE_ERROR", "bad"};
  s.ConnectionId = "c1";
  s.TextEmptyReason = "none";
  EXPECT_EQ(Enc(ToJSON(s)),
            R"({"query":"99","db":"db","user":"u","origin":"o","applicationName":"app","host":7,"ts":3,)"
            R"("latency":0.25,"text":"c2VsZWN0IDE=","truncated":false,"sampleerror":"e","samplewarnings":2,)"
            R"("plan":{"a":[true],"z":1},"FailedRules":[{"id":"r1"},{"id":"r2","message":"why"}],)"
            R"("explainError":{"code":1064,"codeStr":"ER_PARSE_ERROR","message":"bad"},"connectionId":"c1",)"
            R"("textEmptyReason":"none"})");
}

TEST(Records, TextRules) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\nnext\t\"q\"\\", R"("line\nnext\t\"q\"\\")"},
      {"\x01", R"("\u0001")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      // Invalid UTF-8 from captured traffic is replaced, not thrown on.
      {"bad\xff\xfe end", "\"bad\xef\xbf\xbd\xef\xbf\xbd end\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"sep\xe2\x80\xa8\xe2\x80\xa9", R"("sep\u2028\u2029")"},
  };
  // Each case encodes a bare JSON string, so only the text rules apply; `<< c.in` names the
  // failing input.
  for (const auto& c : cases) EXPECT_EQ(Enc(Json(c.in)), c.want) << c.in;
  // Base64 output has no '<', so none of the three input bytes needs an HTML escape once encoded.
  EXPECT_EQ(Enc(Bytes(std::string("\x00\xff<", 3))), R"("AP88")");
  EXPECT_EQ(Enc(Number(1.0)), "1");
  EXPECT_EQ(Enc(Number(0.5)), "0.5");
  EXPECT_EQ(Enc(Number(-3)), "-3");
  EXPECT_EQ(EncodeJSON(Number(std::nan(""))).status().message(), "json: unsupported value: NaN");
  Json nested;
  // The infinity sits inside an array inside an object, so finding it tests the recursive number
  // check.
  nested["x"] = Json::array({Number(INFINITY)});
  EXPECT_EQ(EncodeJSON(nested).status().message(), "json: unsupported value: +Inf");
  Json keys = Json::object();
  keys["b"] = 1;
  keys["a"] = 2;
  // A plain ordered_json object keeps insertion order: "b" first, unlike the map-backed fields.
  EXPECT_EQ(Enc(keys), R"({"b":1,"a":2})") << "records keep field order";
}

}  // namespace
}  // namespace zq::api_client
