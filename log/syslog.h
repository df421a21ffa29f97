// A client of the local syslog daemon.
//
// Each line becomes one message "<6>Mmm dd HH:MM:SS TAG[PID]: line\n"
// (priority 6: facility kern, severity info; local time, the day padded
// with a blank). The connection is a unix datagram socket at the first path
// that accepts one, else a unix stream socket tried at the same paths. A
// failed send reconnects once and sends again; a line that still fails is
// lost.
//
// Not thread-safe: the process line writer calls it under its lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "log/process_logger.h"

namespace zq::log {

class SyslogSink : public Sink {
 public:
  // The daemon's usual socket paths, in the order they are tried.
  static std::vector<std::string> DefaultPaths();

  // Connects; "Unix syslog delivery error" when no path accepts.
  static absl::StatusOr<std::unique_ptr<SyslogSink>> Dial(std::string tag,
                                                          std::vector<std::string> paths);
  ~SyslogSink() override;
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;

  void WriteLine(std::string_view line) override;

 private:
  SyslogSink(std::string tag, std::vector<std::string> paths);
  bool Connect();
  bool Send(std::string_view msg);

  std::string tag_;
  std::vector<std::string> paths_;
  int fd_ = -1;
};

// UseSyslog with other socket paths (tests).
absl::Status UseSyslogAt(const std::string& tag, std::vector<std::string> paths);

}  // namespace zq::log
