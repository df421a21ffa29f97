// What the MySQL decoder is configured with, in two values:
//
// - DecoderSettings: everything the MySQL and digest options set once at
//   start-up. The start-up code fills one value, then shares it read-only
//   (std::shared_ptr<const DecoderSettings>) with every connection state;
//   nothing writes it afterwards, so it is read without locks. Every field
//   starts at the agent's default, so a default-made value is the decoder
//   as it runs with no option given.
// - DecoderRuntime: the values that change while capture runs: the
//   ANSI-quotes mode (the sibling-agent hint task and the decoder switch it
//   between its two automatic states), whether any server was seen
//   offering TLS (set by a greeting, read by every later login), the digest
//   level's flags (set by the digest-rate task, read once per statement)
//   and the tag policy (replaced by the tag-rate watchdog, a snapshot read
//   at most once per statement). The first three are atomics, the policy a
//   snapshot swapped under a brief lock; a value a moment old only affects
//   the next decision.
//
// Both reach the connection states through the handler factory
// (MySQLHandlerFactory) as one DecoderContext.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "absl/status/status.h"
#include "agents/proto/mysql/digestlevel/level.h"
#include "agents/proto/mysql/watermarks.h"
#include "core/digest/settings.h"
#include "core/digest/tag_policy.h"

namespace zq::agents::proto::mysql {

inline constexpr uint32_t kAnsiQuotesFlag = core::digest::SqlDigestFlags::kAnsiQuotes;

// ANSI-quotes modes (option ansi-quotes).
enum AnsiQuotesMode : int {
  kAnsiQuotesOff = 0,        // "false"
  kAnsiQuotesAutoOff = 1,    // "auto-false": follows SET sql_mode, currently off
  kAnsiQuotesAutoOn = 2,     // "auto-true": follows SET sql_mode, currently on
  kAnsiQuotesOn = 3,         // "true"
};

// The number of one shared settings value, for caches on the decoder's
// threads that hold results made under it (the digests of statement
// shapes). Zero in every value made, copied or moved, which start-up code
// and tests may still change; DecoderContext::From gives the value it
// shares, which nothing writes afterwards, a number no other value ever
// had, and only where a cache may serve it. Zero: no cache.
class SettingsStamp {
 public:
  SettingsStamp() = default;
  SettingsStamp(const SettingsStamp&) {}
  SettingsStamp& operator=(const SettingsStamp&) {
    id_ = 0;
    return *this;
  }
  uint64_t id() const { return id_; }
  void Issue();

 private:
  uint64_t id_ = 0;
};

struct DecoderSettings {
  // compression-support: follow the compressed protocol.
  bool compressionSupport = true;
  // max-prep-stmts: prepared statements kept per connection before the least
  // recently used one is forgotten (at least one is always kept).
  uint32_t maxPrepStmts = 500;
  // max-execute-payload: largest execute parameter block (bytes) that is
  // captured to rebuild the executed text.
  uint32_t maxExecutePayload = 4096;
  // Whether execute texts are rebuilt at all (off with disable-sampling and
  // no query-log).
  bool rebuildEnabled = true;
  // rtime-warn: events slower than this get a diagnostic line.
  std::chrono::nanoseconds rtimeWarn = std::chrono::hours(1);
  // tag-with-conn-id-level: 0 no connection-id tag, 1 the id, any other
  // value the long form (id, origin, connection time, event time).
  uint64_t connIdTagLevel = 0;
  // False when the sibling metrics agent is a Vitess one: there any query of
  // a second or more counts as slow.
  bool isNotVitess = true;
  // The digest flags of the digest options; every connection starts from
  // them (plus ANSI quotes, from the run-time mode).
  uint32_t baseDigestFlags = 0;
  // ansi-quotes: the mode the run-time value starts with (see MakeRuntime).
  AnsiQuotesMode ansiQuotes = kAnsiQuotesAutoOff;
  // digest-blacklist-pattern: digests matching it (anywhere) are flagged
  // blacklisted. Null: none. Set through SetQueryBlacklistRegexp.
  std::shared_ptr<const RE2> queryBlacklist;
  // debug-queries: query ids whose events get a diagnostic line.
  std::unordered_set<uint64_t> debugQueries;
  // The digester's settings (scan limit, prefix collapse, stop words,
  // protect and strip patterns, triggers, tag delimiters).
  core::digest::Settings digest;
  // The tag deny and allow lists the run-time tag policy starts with
  // (DecoderContext::From).
  std::vector<std::string> tagDenylist;
  std::vector<std::string> tagAllowlist;
  // Set by DecoderContext::From where the digest settings let a text's
  // shape decide its digest (core/digest/shape_key.h).
  SettingsStamp shapeStamp;

  // Compiles the blacklist pattern (RE2 syntax); on failure returns the
  // compile error and leaves the previous pattern in place.
  absl::Status SetQueryBlacklistRegexp(std::string_view pattern);
  // Whether a blacklist is set and the digest matches it anywhere.
  bool BlacklistMatches(std::string_view digest) const;
  // Adds every id flagged true to the debug-query set.
  void SetDebugQueries(const std::map<uint64_t, bool>& ids);
  bool IsDebugQuery(uint64_t queryID) const {
    return !debugQueries.empty() && debugQueries.count(queryID) != 0;
  }
};

// The decoder's values that change at run time, shared by every connection
// state of the agent.
class DecoderRuntime {
 public:
  explicit DecoderRuntime(AnsiQuotesMode mode = kAnsiQuotesAutoOff) : ansiQuotesMode_(mode) {}
  DecoderRuntime(const DecoderRuntime&) = delete;
  DecoderRuntime& operator=(const DecoderRuntime&) = delete;

  AnsiQuotesMode ansiQuotesMode() const {
    return static_cast<AnsiQuotesMode>(ansiQuotesMode_.load(std::memory_order_relaxed));
  }
  void setAnsiQuotesMode(AnsiQuotesMode m) { ansiQuotesMode_.store(m, std::memory_order_relaxed); }
  // Whether the automatic modes apply (SET sql_mode is followed).
  bool ansiQuotesAutomatic() const {
    const AnsiQuotesMode m = ansiQuotesMode();
    return m == kAnsiQuotesAutoOff || m == kAnsiQuotesAutoOn;
  }
  bool ansiQuotesOn() const {
    const AnsiQuotesMode m = ansiQuotesMode();
    return m == kAnsiQuotesAutoOn || m == kAnsiQuotesOn;
  }

  // Set by the first greeting of any connection that offers TLS; never reset.
  bool serverSeenWithTLS() const { return serverSeenWithTLS_.load(std::memory_order_relaxed); }
  void markServerSeenWithTLS() { serverSeenWithTLS_.store(true, std::memory_order_relaxed); }

  // The digest flags of the current digest level.
  uint32_t digestLevelFlags() const { return digestLevel_.Get(); }
  // The same value for the Level that raises and lowers it; it shares the
  // ownership of the runtime.
  static std::shared_ptr<digestlevel::LevelFlags> DigestLevelOf(const std::shared_ptr<DecoderRuntime>& rt) {
    return std::shared_ptr<digestlevel::LevelFlags>(rt, &rt->digestLevel_);
  }

  // The comment tags the digests keep.
  core::digest::TagPolicySource& tagPolicy() { return tagPolicy_; }
  const core::digest::TagPolicySource& tagPolicy() const { return tagPolicy_; }

 private:
  std::atomic<int> ansiQuotesMode_;
  std::atomic<bool> serverSeenWithTLS_{false};
  digestlevel::LevelFlags digestLevel_;
  core::digest::TagPolicySource tagPolicy_;
};

// What every connection state of one agent shares.
struct DecoderContext {
  std::shared_ptr<const DecoderSettings> settings;
  std::shared_ptr<DecoderRuntime> runtime;
  // The watermarked connections of the agent and their sweep.
  std::shared_ptr<Watermarks> watermarks;

  // The given settings and a fresh run-time value starting from them.
  static DecoderContext From(DecoderSettings s);
  // Default settings and a fresh run-time value (tools, tests).
  static DecoderContext Defaults() { return From(DecoderSettings{}); }
};

// The flags a connection starts (or starts over) with.
inline uint32_t ConnectionStartFlags(const DecoderSettings& s, const DecoderRuntime& rt) {
  return s.baseDigestFlags | (rt.ansiQuotesOn() ? kAnsiQuotesFlag : 0);
}

}  // namespace zq::agents::proto::mysql
