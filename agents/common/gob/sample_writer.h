// QuerySampleWriter: writes query samples to the sibling agent, one stream
// per connection. Before its first sample the stream carries the five
// definitions the peer needs, in this order (ids from `first` up):
//   first+0  record "QuerySample" (18 fields, below)
//   first+1  list "[]*api_client.RuleResult" of first+2
//   first+2  record with the empty name: Id, Message (texts)
//   first+3  record "ExplainError": Code (signed), CodeStr, Message
//   first+4  map "map[string][]uint8": text to byte string
// and every sample is then one value message with its non-zero fields.
// Plan, FailedRules, ExplainError and Internal are never filled by this
// agent and never sent.
//
// A fresh writer is made for every connection, so a restarted stream
// begins again with the definitions. Not thread-safe: one per connection.
#pragma once

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "agents/common/gob/stream.h"
#include "agents/common/gob/types.h"
#include "api-client/records.h"

namespace zq::agents::common::gob {

// The five definitions, in the order they are sent.
std::vector<TypeDef> QuerySampleTypes(TypeId first = kFirstUserId);

// Appends one sample's value message (without definitions).
void AppendQuerySample(std::string& out, const api_client::QuerySample& s, TypeId id);

class QuerySampleWriter {
 public:
  explicit QuerySampleWriter(ByteSink& sink, TypeId first = kFirstUserId) : sink_(sink), first_(first) {}
  QuerySampleWriter(const QuerySampleWriter&) = delete;
  QuerySampleWriter& operator=(const QuerySampleWriter&) = delete;

  // On a failure the stream is broken: the caller drops the connection.
  absl::Status Write(const api_client::QuerySample& s);

 private:
  ByteSink& sink_;
  const TypeId first_;
  bool defined_ = false;
  std::string buf_;
  std::string body_;
};

}  // namespace zq::agents::common::gob
