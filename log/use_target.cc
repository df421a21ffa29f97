#include "log/log.h"
#include "log/process_logger.h"

namespace zq::log {

absl::Status UseLogfile(const std::string& path, const logfile::Options& opts) {
  (void)path;
  (void)opts;
  return absl::UnimplementedError("log file target not built yet");
}

absl::Status UseSyslog(const std::string& tag) {
  (void)tag;
  return absl::UnimplementedError("syslog target not built yet");
}

}  // namespace zq::log
