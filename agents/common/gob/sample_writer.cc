/*
 * Turns one query sample into stream messages. QuerySampleTypes builds the five definitions, with
 * ids counted up from a base. AppendQuerySample encodes a sample as one value message under that
 * base id. QuerySampleWriter::Write sends the definitions only ahead of its first successful
 * write. The field numbers given to ValueWriter are positions in the "QuerySample" field list, so
 * the two must change together.
 */
#include "agents/common/gob/sample_writer.h"

namespace zq::agents::common::gob {
namespace {

// The fields of one record value: each as the delta of its number from the
// previous field sent, then its value; zero values are left out.
class ValueWriter {
 public:
  explicit ValueWriter(std::string& out) : out_(out) {}
  void Uint(int field, uint64_t v) {
    if (v == 0) return;
    Delta(field);
    AppendUint(out_, v);
  }
  void Float(int field, double v) {
    if (v == 0) return;  // also leaves out -0, as the peer does
    Delta(field);
    AppendFloat(out_, v);
  }
  void Bool(int field, bool v) {
    if (!v) return;
    Delta(field);
    AppendUint(out_, 1);
  }
  void Bytes(int field, std::string_view v) {
    if (v.empty()) return;
    Delta(field);
    AppendBytes(out_, v);
  }
  void End() { out_.push_back('\0'); }

 private:
  void Delta(int field) {
    AppendUint(out_, static_cast<uint64_t>(field - last_));
    last_ = field;
  }
  std::string& out_;
  // Starting at -1 makes field 0 go out as delta 1. Callers must pass field numbers in rising
  // order, or the cast delta wraps.
  int last_ = -1;
};

}  // namespace

// The order of the field list fixes each field's number, 0 to 17. All five ids derive from
// `first`: with 65, the sample is 65 and the map is 69.
std::vector<TypeDef> QuerySampleTypes(TypeId first) {
  const TypeId sample = first, rules = first + 1, rule = first + 2, explain = first + 3,
               internal = first + 4;
  TypeDef s{Kind::kRecord, "QuerySample", sample,
            {{"Query", kUintId},
             {"Database", kStringId},
             {"User", kStringId},
             {"Origin", kStringId},
             {"ApplicationName", kStringId},
             {"Host", kUintId},
             {"Ts", kUintId},
             {"Latency", kFloatId},
             {"Text", kBytesId},
             {"Truncated", kBoolId},
             {"SampleError", kStringId},
             {"SampleWarnings", kUintId},
             {"Plan", kInterfaceId},
             {"FailedRules", rules},
             {"ExplainError", explain},
             {"ConnectionId", kStringId},
             {"Internal", internal},
             {"TextEmptyReason", kStringId}},
            0, 0};
  TypeDef list{Kind::kList, "[]*api_client.RuleResult", rules, {}, 0, rule};
  TypeDef r{Kind::kRecord, "", rule, {{"Id", kStringId}, {"Message", kStringId}}, 0, 0};
  TypeDef e{Kind::kRecord, "ExplainError", explain,
            {{"Code", kIntId}, {"CodeStr", kStringId}, {"Message", kStringId}}, 0, 0};
  TypeDef m{Kind::kMap, "map[string][]uint8", internal, {}, kStringId, kBytesId};
  return {s, list, r, e, m};
}

void AppendQuerySample(std::string& out, const api_client::QuerySample& s, TypeId id) {
  // The body is built on its own because its byte count must go in front of it, and that count is
  // known only once the body is complete.
  std::string body;
  // A value message starts with its type id, positive; definition messages use the negated id.
  AppendInt(body, id);
  ValueWriter w(body);
  w.Uint(0, s.Query);
  w.Bytes(1, s.Database);
  w.Bytes(2, s.User);
  w.Bytes(3, s.Origin);
  w.Bytes(4, s.ApplicationName);
  w.Uint(5, s.Host);
  w.Uint(6, s.Ts);
  w.Float(7, s.Latency);
  w.Bytes(8, s.Text);
  w.Bool(9, s.Truncated);
  w.Bytes(10, s.SampleError);
  w.Uint(11, s.SampleWarnings);
  // Fields 12 to 14 are skipped, so ConnectionId goes out as delta 4 from field 11.
  w.Bytes(15, s.ConnectionId);
  w.Bytes(17, s.TextEmptyReason);
  w.End();
  AppendMessage(out, body);
}

absl::Status QuerySampleWriter::Write(const api_client::QuerySample& s) {
  // The buffers are members so their capacity is reused across calls.
  buf_.clear();
  if (!defined_) {
    for (const TypeDef& t : QuerySampleTypes(first_)) {
      body_.clear();
      AppendInt(body_, -t.Id);
      AppendTypeDef(body_, t);
      AppendMessage(buf_, body_);
    }
  }
  // The definitions and the sample leave in a single WriteAll call.
  AppendQuerySample(buf_, s, first_);
  if (auto st = sink_.WriteAll(buf_); !st.ok()) return st;
  // Set only after a successful write, so a failed first write leaves the definitions to be sent
  // again by the next call.
  defined_ = true;
  return absl::OkStatus();
}

}  // namespace zq::agents::common::gob
