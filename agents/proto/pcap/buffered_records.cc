#include "agents/proto/pcap/buffered_records.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agents/proto/pcap/classic_file.h"

namespace zq::agents::proto::pcap {

std::unique_ptr<BufferedRecords> BufferedRecords::Open(int fd, size_t buffer) {
  const auto file = OpenClassicFile(fd);
  if (!file) return nullptr;
  const size_t size = std::max((buffer + kFileBufferPage - 1) / kFileBufferPage, size_t(1)) * kFileBufferPage;
  FileBuffer b = NewFileBuffer(size);
  if (!b) {
    close(file->fd);
    return nullptr;
  }
  return std::unique_ptr<BufferedRecords>(new BufferedRecords(file->fd, std::move(b), size, file->format));
}

BufferedRecords::BufferedRecords(int fd, FileBuffer buffer, size_t size, const ClassicFormat& format)
    : fd_(fd), buffer_(std::move(buffer)), size_(size), format_(format) {
  next_ = end_ = reinterpret_cast<const uint8_t*>(buffer_.get());
}

BufferedRecords::~BufferedRecords() { close(fd_); }

// Makes at least `need` bytes from `next_` on readable, or as many as the
// file has (then `atEnd_`). The bytes not yet handed out move to the
// buffer's front, at the offset within a page that they have in the file,
// so that every read lands at the page offset it comes from (see
// file_buffer.h) and all but the first start and end on page boundaries.
bool BufferedRecords::fill(size_t need, std::string* error) {
  const size_t kept = size_t(end_ - next_);
  size_t place = size_t((readTo_ - kept) % kFileBufferPage);
  // A record nearly the buffer's size goes to its very front instead (and
  // that one read lands off its page offset).
  if (place + need > size_ && need <= size_) place = 0;
  uint8_t* base = reinterpret_cast<uint8_t*>(buffer_.get());
  if (place + need > size_) {
    // A record larger than the buffer: the buffer grows to hold it, once
    // for the largest record of the file.
    const size_t size = (place + need + kFileBufferPage - 1) / kFileBufferPage * kFileBufferPage;
    FileBuffer bigger = NewFileBuffer(size);
    if (!bigger) {
      *error = std::string("error reading dump file: ") + std::strerror(ENOMEM);
      return false;
    }
    std::memcpy(bigger.get() + place, next_, kept);
    buffer_ = std::move(bigger);
    size_ = size;
    base = reinterpret_cast<uint8_t*>(buffer_.get());
  } else if (next_ != base + place) {
    std::memmove(base + place, next_, kept);
  }
  next_ = base + place;
  end_ = next_ + kept;
  atEnd_ = false;
  while (size_t(end_ - next_) < need) {
    const ssize_t n = pread(fd_, const_cast<uint8_t*>(end_), size_t(base + size_ - end_), off_t(readTo_));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = std::string("error reading dump file: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) {
      atEnd_ = true;
      break;
    }
    end_ += n;
    readTo_ += uint64_t(n);
  }
  return true;
}

RecordStep BufferedRecords::nextSlow(RecordView* out, std::string* error) {
  for (;;) {
    const size_t have = size_t(end_ - next_);
    const RecordStep step = ParseRecord(format_, {next_, have}, atEnd_, out, error);
    switch (step) {
      case RecordStep::kRecord:
        next_ += out->size;
        return step;
      case RecordStep::kNeedMore:
        if (!fill(out->size, error)) return RecordStep::kError;
        break;
      case RecordStep::kEnd:
      case RecordStep::kError: {
        // Damage within the bytes read is final; what looked like the end
        // may have been written since.
        if (!atEnd_) return step;
        std::string failed;
        if (!fill(have + 1, &failed) || size_t(end_ - next_) == have) {
          atEnd_ = true;
          return step;
        }
        error->clear();
        break;
      }
    }
  }
}

}  // namespace zq::agents::proto::pcap
