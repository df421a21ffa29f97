#include "agents/proto/pcap/mapped_records.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agents/proto/pcap/classic_file.h"

namespace zq::agents::proto::pcap {
namespace {

size_t pageSize() {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

std::unique_ptr<MappedRecords> MappedRecords::Open(int fd, size_t window) {
  const auto file = OpenClassicFile(fd);
  if (!file) return nullptr;
  return std::unique_ptr<MappedRecords>(
      new MappedRecords(file->fd, file->size, std::max(window, pageSize()), file->format));
}

MappedRecords::MappedRecords(int fd, uint64_t size, size_t window, const ClassicFormat& format)
    : fd_(fd), fileSize_(size), window_(window), format_(format) {}

MappedRecords::~MappedRecords() {
  unmap();
  close(fd_);
}

void MappedRecords::unmap() {
  if (map_ != nullptr) munmap(const_cast<uint8_t*>(map_), mapLen_);
  map_ = nullptr;
  mapLen_ = 0;
}

bool MappedRecords::grew() {
  struct stat st {};
  if (fstat(fd_, &st) != 0 || uint64_t(st.st_size) <= fileSize_) return false;
  fileSize_ = uint64_t(st.st_size);
  return true;
}

// Maps the window that begins at the page holding `pos` and holds at least
// `need` bytes from it, or the rest of the file when that is less.
bool MappedRecords::mapAt(uint64_t pos, size_t need, std::string* error) {
  unmap();
  const uint64_t start = pos / pageSize() * pageSize();
  const uint64_t end = std::min<uint64_t>(fileSize_, start + std::max<uint64_t>(window_, pos - start + need));
  const size_t len = size_t(end - start);
  // Pages are faulted in as the records reach them (the kernel maps the
  // cached pages around each fault at once); mapping the whole window up
  // front (MAP_POPULATE) cost about 5% more processor time over a large
  // capture.
  void* m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd_, off_t(start));
  if (m == MAP_FAILED) {
    *error = std::string("error reading dump file: ") + std::strerror(errno);
    return false;
  }
  map_ = static_cast<const uint8_t*>(m);
  mapStart_ = start;
  mapLen_ = len;
  return true;
}

RecordStep MappedRecords::nextSlow(RecordView* out, std::string* error) {
  for (;;) {
    std::span<const uint8_t> bytes;
    if (map_ != nullptr) bytes = {map_ + (pos_ - mapStart_), size_t(mapStart_ + mapLen_ - pos_)};
    const bool atEnd = pos_ + bytes.size() >= fileSize_;
    const RecordStep step = ParseRecord(format_, bytes, atEnd, out, error);
    switch (step) {
      case RecordStep::kRecord:
        pos_ += out->size;
        return step;
      case RecordStep::kNeedMore:
        if (!mapAt(pos_, out->size, error)) return RecordStep::kError;
        break;
      case RecordStep::kEnd:
      case RecordStep::kError:
        // What looked like the end may have been written since.
        if (!grew()) return step;
        error->clear();
        break;
    }
  }
}

}  // namespace zq::agents::proto::pcap
