// A log file that rotates by size and follows outside moves.
//
// Before every write of n bytes the writer checks the path: when the file
// it holds open is no longer the one at the path (moved away or removed by
// a log tool), it reopens the path; when the file would grow past
// `MaxSize`, it renames it to a backup first:
//   path.YYYYMMDD.HHMM, path.YYYYMMDD.HHMM.1, path.YYYYMMDD.HHMM.2, ...
// (UTC minute of the rotation; the index counts rotations within one
// minute, continuing after the highest one on disk). At most `MaxBackups`
// - 1 older backups are kept besides the new one.
//
// Not thread-safe: the caller serialises writes (the process line writer
// holds its lock around each one).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace zq::log::logfile {

struct Options {
  int64_t MaxSize = 0;         // bytes; 0 or less: never rotate
  int MaxBackups = 0;          // 0 or less: keep every backup
  bool CaptureStderr = false;  // put the file on descriptor 2 as well
  bool CaptureStdout = false;  // put the file on descriptor 1 as well
};

// One backup file's stamp: UTC minute "YYYYMMDD.HHMM" and its index within
// that minute (0 for the first, which carries no index in its name).
struct backupInfo {
  std::string ts;
  int index = 0;
  bool operator==(const backupInfo&) const = default;
};

class logFileWriter {
 public:
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;
  ~logFileWriter();

  // Opens (creating with 0640, appending) `path` at once.
  static absl::StatusOr<std::unique_ptr<logFileWriter>> New(std::string path, Options opts);

  // Checks the file (reopen / rotate, see above), then writes all of `data`.
  // When the check fails nothing is written and its error is returned.
  absl::StatusOr<size_t> Write(std::string_view data);

  // Forgets and closes the open file; "invalid argument" when none is open.
  absl::Status Close();

  const std::string& fileName() const { return fileName_; }

  // Replaces the wall clock that names backups (tests).
  void SetClockForTest(std::function<time_t()> now) { now_ = std::move(now); }

 private:
  logFileWriter(std::string path, Options opts);
  absl::Status Check(size_t n);
  absl::Status Open();
  void CloseFile();
  void Rotate();

  std::string fileName_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Options opts_;
  std::optional<backupInfo> lastBackup_;
  std::function<time_t()> now_;
};

// The backups of `path` on disk, newest first (greater ts first, then
// greater index). Exposed for tests and tools.
std::vector<backupInfo> ListBackups(const std::string& path);

// The file name of a backup of `path`.
std::string BackupName(const std::string& path, const backupInfo& b);

}  // namespace zq::log::logfile
