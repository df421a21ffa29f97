/*
 * Writes log data to a file that is rotated by size and reopened when something outside moves or
 * removes it. Each Write first runs Check, which stats the path and compares its device and inode
 * with those recorded by Open. If they differ or the file is missing, Check closes the descriptor;
 * if the file would grow past MaxSize, Check closes it and Rotate renames it. In either case Check
 * then reopens the path. Rotate names backups by UTC minute plus an index, and it caches the last
 * backup in lastBackup_, so the directory is listed only for pruning or on the first rotation.
 */
#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace zq::log::logfile {

namespace {

absl::Status Errno(int err, const std::string& what) { return absl::ErrnoToStatus(err, what); }

// False on empty input, so a bare trailing dot never counts as an index.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses the part after "path." of a backup name: "YYYYMMDD.HHMM" with an
// optional ".INDEX". False when it is not a backup name.
bool ParseBackupSuffix(std::string_view rest, backupInfo* out) {
  // Needs 8 digits, a dot and 4 digits. For "20240305.1407.2", ts becomes "20240305.1407" and
  // index becomes 2. "20240305.14071" fails because its 14th character is not a dot.
  if (rest.size() < 13 || rest[8] != '.' || !AllDigits(rest.substr(0, 8)) ||
      !AllDigits(rest.substr(9, 4))) {
    return false;
  }
  out->ts = std::string(rest.substr(0, 13));
  out->index = 0;
  if (rest.size() == 13) return true;
  if (rest[13] != '.') return false;
  std::string_view idx = rest.substr(14);
  if (!AllDigits(idx)) return false;
  int v = 0;
  auto [p, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), v);
  if (ec != std::errc() || p != idx.data() + idx.size()) return false;  // too big for an int
  out->index = v;
  return true;
}

// Uses UTC, so backup names do not depend on the local zone, and produces the fixed-width form
// that ParseBackupSuffix reads back.
std::string MinuteUtc(time_t now) {
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[32];
  snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace

std::string BackupName(const std::string& path, const backupInfo& b) {
  std::string name = path + "." + b.ts;
  // Index 0 is the first backup of a minute, and its name carries no index.
  if (b.index > 0) {
    name += '.';
    name += std::to_string(b.index);
  }
  return name;
}

std::vector<backupInfo> ListBackups(const std::string& path) {
  size_t slash = path.rfind('/');
  // For "agent.log" the directory is ".", for "/agent.log" it is "/", and for "/tmp/d/agent.log"
  // it is "/tmp/d". The prefix is the base name plus a dot.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  std::vector<backupInfo> out;
  DIR* d = opendir(dir.c_str());
  // A missing or unreadable directory gives an empty list, not an error.
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    backupInfo b;
    if (ParseBackupSuffix(name.substr(prefix.size()), &b)) out.push_back(std::move(b));
  }
  closedir(d);
  // Fixed-width digits make string order match time order for ts. The index compares as a number,
  // so .10 sorts before .2.
  std::sort(out.begin(), out.end(), [](const backupInfo& a, const backupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

logFileWriter::logFileWriter(std::string path, Options opts)
    : fileName_(std::move(path)), opts_(opts) {}

logFileWriter::~logFileWriter() { CloseFile(); }

absl::StatusOr<std::unique_ptr<logFileWriter>> logFileWriter::New(std::string path, Options opts) {
  std::unique_ptr<logFileWriter> w(new logFileWriter(std::move(path), opts));
  if (absl::Status s = w->Open(); !s.ok()) return s;
  return w;
}

absl::Status logFileWriter::Open() {
  // Mode 0640 is further reduced by the umask, and O_APPEND places every write at the current end
  // of the file.
  int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Errno(errno, "open " + fileName_);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Errno(err, "stat " + fileName_);
  }
  // The device and inode recorded here are what Check compares against the path later.
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // Again at every reopen, so that whatever the process (or a child) writes
  // to these descriptors lands in the current file.
  if (opts_.CaptureStderr) ::dup2(fd_, 2);
  if (opts_.CaptureStdout) ::dup2(fd_, 1);
  return absl::OkStatus();
}

void logFileWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

absl::Status logFileWriter::Check(size_t n) {
  if (fd_ >= 0) {
    struct stat st;
    // A failed stat, or a different device or inode, means the path no longer names the open file.
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      CloseFile();  // moved away or removed: start a new file at the path
    } else if (opts_.MaxSize > 0 && st.st_size > 0 &&
               static_cast<uint64_t>(st.st_size) + n > static_cast<uint64_t>(opts_.MaxSize)) {
      // An empty file is not rotated even when one line overflows it: its
      // backup would hold nothing and could push a real backup out.
      CloseFile();
      Rotate();
    }
  }
  // Covers the first write after Close, a vanished or moved file and a rotation alike.
  if (fd_ < 0) return Open();
  return absl::OkStatus();
}

void logFileWriter::Rotate() {
  std::vector<backupInfo> backups;
  bool listed = false;
  // With MaxBackups 2 and two backups on disk, keep is 1, so everything past the newest is removed
  // and the rename below makes two again.
  if (opts_.MaxBackups >= 1) {
    backups = ListBackups(fileName_);
    listed = true;
    const size_t keep = static_cast<size_t>(opts_.MaxBackups - 1);
    if (backups.size() >= static_cast<size_t>(opts_.MaxBackups)) {
      for (size_t i = keep; i < backups.size(); ++i) {
        ::unlink(BackupName(fileName_, backups[i]).c_str());  // failures ignored
      }
      backups.resize(keep);
    }
  }
  const std::string now = MinuteUtc(now_ ? now_() : time(nullptr));
  // The highest backup on disk is read only on the first rotation, so a restart within the same
  // minute continues its index; later rotations work from memory.
  if (!lastBackup_) {
    if (!listed) backups = ListBackups(fileName_);
    lastBackup_ = backups.empty() ? backupInfo{} : backups.front();
  }
  // In the same minute the index goes up by one, so kTs.4 on disk gives kTs.5; a new minute starts
  // again at index 0.
  if (lastBackup_->ts == now) {
    ++lastBackup_->index;
  } else {
    lastBackup_ = backupInfo{now, 0};
  }
  // A failed rename leaves the over-size file; the next write tries again.
  ::rename(fileName_.c_str(), BackupName(fileName_, *lastBackup_).c_str());
}

absl::StatusOr<size_t> logFileWriter::Write(std::string_view data) {
  if (absl::Status s = Check(data.size()); !s.ok()) return s;
  size_t done = 0;
  while (done < data.size()) {
    // Loops over short writes and retries on EINTR until every byte is written.
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno(errno, "write " + fileName_);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

absl::Status logFileWriter::Close() {
  // Check reopens the path on the next Write, so a closed writer can still be used.
  if (fd_ < 0) return absl::InvalidArgumentError("invalid argument");
  CloseFile();
  return absl::OkStatus();
}

}  // namespace zq::log::logfile
