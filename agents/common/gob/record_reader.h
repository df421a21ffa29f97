// MetricAgentDataReader: reads the sibling agent's stream of MetricAgentData
// records. It keeps the definitions the peer sends and decodes each value
// into a record, matching the peer's fields by name:
//   "Type"  unsigned integer, at most 255
//   "Name"  text
//   "Value" text
// Fields of other names are skipped through their definitions; fields the
// peer leaves out stay zero.
//
// Every failure is a returned status, after which the stream is unusable
// (the caller drops the connection): a value of an undefined type, a record
// without any of the three fields, a field of another kind, a broken or
// oversized message, lists, maps or strings longer than their message,
// nesting deeper than kMaxDepth, and the kinds this link never uses
// (arrays, complex numbers, interface values, custom encodings). Nothing
// throws and nothing is allocated from an advertised size.
#pragma once

#include <cstddef>
#include <string_view>

#include "absl/status/status.h"
#include "agents/common/gob/stream.h"
#include "agents/common/gob/types.h"
#include "agents/common/metric_agent_data.h"

namespace zq::agents::common::gob {

class MetricAgentDataReader {
 public:
  static constexpr int kMaxDepth = 32;

  explicit MetricAgentDataReader(ByteSource& src) : messages_(src) {}
  MetricAgentDataReader(const MetricAgentDataReader&) = delete;
  MetricAgentDataReader& operator=(const MetricAgentDataReader&) = delete;

  // Reads definitions until the next value and decodes it. At the end of
  // the stream: OutOfRange "EOF".
  absl::Status Read(MetricAgentData& out);

  // One message already framed (exposed for the fuzz target): a definition
  // is kept and `got` stays false; a value is decoded into `out`.
  absl::Status Take(std::string_view msg, MetricAgentData& out, bool& got);

 private:
  absl::Status DecodeValue(const TypeDef& def, Cursor& in, MetricAgentData& out) const;
  absl::Status SkipValue(TypeId id, Cursor& in, int depth) const;
  absl::Status SkipRecord(const TypeDef& def, Cursor& in, int depth) const;

  MessageReader messages_;
  TypeTable types_;
};

}  // namespace zq::agents::common::gob
