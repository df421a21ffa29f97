// A classic pcap file read with pread into one small reused buffer, its
// records handed out as pointers into the buffer with the header libpcap
// would make for them (classic_records.h). Against a mapping of the file,
// the kernel copies the bytes instead of mapping and unmapping every page
// of it, and they arrive in the processor's cache just before the decoder
// reads them, in a buffer small enough to stay there.
//
// Contract:
// - Open takes a descriptor of a regular file whose header is one
//   MappableFormat accepts (else null; the caller reads it with libpcap).
//   The reader keeps a duplicate of the descriptor; the caller's stays the
//   caller's.
// - Next hands out one record at a time. Its data stays valid until the
//   next call.
// - The buffer is `buffer` bytes (rounded up to whole pages) and grows,
//   once, only for a record larger than it; a record that runs past the
//   bytes read is moved to the buffer's front and the rest read behind it.
// - A file that grows while it is read is followed, as a stdio reader
//   follows it; a file cut short while it is read ends with the cut
//   record's error, as libpcap's read of it would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agents/proto/pcap/classic_records.h"
#include "agents/proto/pcap/file_buffer.h"

namespace zq::agents::proto::pcap {

// Small enough to stay in the smallest second-level cache beside the
// decoder's own data.
inline constexpr size_t kRecordBuffer = size_t(128) << 10;

class BufferedRecords {
 public:
  static std::unique_ptr<BufferedRecords> Open(int fd, size_t buffer = kRecordBuffer);
  BufferedRecords(const BufferedRecords&) = delete;
  BufferedRecords& operator=(const BufferedRecords&) = delete;
  ~BufferedRecords();

  const ClassicFormat& Format() const { return format_; }
  // The snapshot length records are held to (libpcap's, when it differs).
  void SetSnaplen(uint32_t snaplen) { format_.snaplen = snaplen; }
  // The buffer's size now (for tests).
  size_t BufferSize() const { return size_; }
  // kRecord, kEnd or kError (with libpcap's text in `error`).
  RecordStep Next(RecordView* out, std::string* error) {
    // Nearly every record lies whole among the bytes read: parsed here, in
    // the caller's loop; reads, the end and damage out of line.
    if (ParseWholeRecord(format_, next_, size_t(end_ - next_), out)) {
      next_ += out->size;
      return RecordStep::kRecord;
    }
    return nextSlow(out, error);
  }

 private:
  BufferedRecords(int fd, FileBuffer buffer, size_t size, const ClassicFormat& format);
  bool fill(size_t need, std::string* error);
  RecordStep nextSlow(RecordView* out, std::string* error);

  int fd_;
  FileBuffer buffer_;
  size_t size_;
  ClassicFormat format_;
  // The bytes read and not yet handed out; `end_` is the file's byte at
  // offset `readTo_`.
  const uint8_t* next_;
  const uint8_t* end_;
  uint64_t readTo_ = kClassicFileHeader;
  bool atEnd_ = false;  // the last read found no more bytes
};

}  // namespace zq::agents::proto::pcap
