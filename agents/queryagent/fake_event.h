// A query event whose every field a test or benchmark sets directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/query/query_event.h"

namespace zq::agents::queryagent::testing {

// Each accessor returns the field of the same name, so a test sets a field and the filter reads it
// back. Left at their defaults, the fields describe a successful one-microsecond "select 1" query
// of family 1 with no tags, flags or rows.
struct FakeEvent final : proto::query::QueryEvent {
  std::string action = "query";
  uint64_t affectedRows = 0;
  std::string applicationName;
  std::string connectionId;
  bool badIndex = false;
  std::string database;
  std::string digest = "select ?";
  bool truncated = false;
  // 1000 ns is one microsecond, far below any slow or long-running threshold a test would set.
  std::chrono::nanoseconds duration{1000};
  std::string error;
  uint64_t examinedRows = 0;
  bool blacklisted = false;
  bool cursorOp = false;
  std::chrono::nanoseconds lockTime{0};
  bool noIndex = false;
  std::string origin;
  // Every default event belongs to family 1, so a test that compares families must set queryId
  // explicitly.
  uint64_t queryId = 1;
  uint64_t sentRows = 0;
  bool slow = false;
  std::vector<proto::query::Tag> tags;
  std::string text = "select 1";
  std::string textEmptyReason;
  proto::query::Time timestamp{};
  std::string user;
  std::string verb = "select";
  uint32_t warnings = 0;

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return affectedRows; }
  std::string_view ApplicationName() const override { return applicationName; }
  bool BadIndexFlag() const override { return badIndex; }
  std::string ConnectionId() const override { return connectionId; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  std::string Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examinedRows; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursorOp; }
  std::chrono::nanoseconds LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return noIndex; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return queryId; }
  uint64_t SentRows() const override { return sentRows; }
  bool SlowQueryFlag() const override { return slow; }
  const std::vector<proto::query::Tag>& Tags() const override { return tags; }
  const std::string& Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return textEmptyReason; }
  // Emptiness comes from text alone, so setting textEmptyReason without clearing text still
  // reports non-empty text.
  bool TextIsEmpty() const override { return text.empty(); }
  proto::query::Time Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

// Only the id differs between these events, which lets queue tests check order and identity
// through QueryID.
inline std::shared_ptr<const proto::query::QueryEvent> Event(uint64_t id) {
  auto ev = std::make_shared<FakeEvent>();
  ev->queryId = id;
  return ev;
}

}  // namespace zq::agents::queryagent::testing
