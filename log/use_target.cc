// Switching the process line writer to a log file or to syslog.
#include "log/log.h"
#include "log/logfile/logfile.h"
#include "log/process_logger.h"
#include "log/syslog.h"

namespace zq::log {

namespace {

class LogFileSink : public Sink {
 public:
  explicit LogFileSink(std::unique_ptr<logfile::logFileWriter> w) : w_(std::move(w)) {}
  // A line the file cannot take (it cannot be reopened) is lost.
  void WriteLine(std::string_view line) override { (void)w_->Write(line); }

 private:
  std::unique_ptr<logfile::logFileWriter> w_;
};

}  // namespace

absl::Status UseLogfile(const std::string& path, const logfile::Options& opts) {
  auto w = logfile::logFileWriter::New(path, opts);
  if (!w.ok()) return w.status();
  ReplaceLogger(std::make_unique<processLogger>(std::make_unique<LogFileSink>(std::move(*w)),
                                                CurrentLogger().marks()));
  return absl::OkStatus();
}

absl::Status UseSyslogAt(const std::string& tag, std::vector<std::string> paths) {
  auto s = SyslogSink::Dial(tag, std::move(paths));
  if (!s.ok()) return s.status();
  auto next = std::make_unique<processLogger>(std::move(*s), CurrentLogger().marks());
  next->SetDateTime(false);  // the daemon stamps its own time
  ReplaceLogger(std::move(next));
  return absl::OkStatus();
}

absl::Status UseSyslog(const std::string& tag) {
  return UseSyslogAt(tag, SyslogSink::DefaultPaths());
}

}  // namespace zq::log
