// Test support: the MariaDB server's general log, the truth the real-traffic
// tests compare a replay with, and both in one form: per connection id, the
// entries the log shows ("Query" and its text, "Execute", "Quit"...), with
// the log's Connect and Init DB lines turned into the login cycles a decoder
// reports.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "agents/proto/mysql/testing/replay.h"

namespace zq::agents::proto::mysql::testing {

struct LogEntry {
  std::string kind;
  std::string text;
  bool operator==(const LogEntry&) const = default;
};
std::ostream& operator<<(std::ostream& o, const LogEntry& e);

using Sessions = std::map<uint32_t, std::vector<LogEntry>>;

// The sessions of the log at path that came over TCP (plain or TLS), as
// the log writes them: "[yymmdd hh:mm:ss]\t  ID Command\tArgument", an
// argument possibly continuing on following lines.
Sessions ReadGeneralLog(const std::string& path);

// The log's view normalised to what a decoder can know: a Connect is the
// login cycle, an Init DB a login-family cycle naming the database;
// executes, closes, long data, statement resets, quits, statistics and
// shutdowns are compared by kind.
Sessions AsDecoded(const Sessions& log);

// What the general log would say about a decoded cycle; an empty kind for
// the commands the server does not log (ping, reset connection).
LogEntry AsLogEntry(const Cycle& c);

// The replay's cycles in the log's form, per connection id, unlogged
// commands left out.
Sessions DecodedSessions(const ReplayResult& r);

}  // namespace zq::agents::proto::mysql::testing
