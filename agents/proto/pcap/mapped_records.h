// A classic pcap file read in place: the file is mapped a window at a time
// and its records are handed out as pointers into the mapping, with the
// header libpcap would make for them (classic_records.h), instead of being
// copied by the kernel into a stdio buffer and again by libpcap into its
// own.
//
// Contract:
// - Open takes a descriptor of a regular file whose header is one
//   MappableFormat accepts (else null; the caller reads it with libpcap).
//   The reader keeps a duplicate of the descriptor; the caller's stays the
//   caller's.
// - Next hands out one record at a time. Its data stays valid until the
//   next call: the window moves on behind the records, so that only one
//   window of the file is ever mapped, whatever the file's size.
// - A record that runs past the window's end is mapped whole in the next
//   window. A file that grows while it is read is followed, as a stdio
//   reader would follow it; a file cut short while it is read ends the
//   process (SIGBUS). The binding reads through a buffer by default
//   (buffered_records.h), which a cut file does not harm and which costs
//   less processor time; this read stays for comparing the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agents/proto/pcap/classic_records.h"

namespace zq::agents::proto::pcap {

// Four of the largest records (kClassicMaxCaplen), so that moving the
// window is rare; the mapped pages count in the process's resident memory.
// Over a large capture 1 MiB and 4 MiB windows cost the same processor
// time, 256 KiB about 10% more.
inline constexpr size_t kMappedWindow = size_t(1) << 20;

class MappedRecords {
 public:
  static std::unique_ptr<MappedRecords> Open(int fd, size_t window = kMappedWindow);
  MappedRecords(const MappedRecords&) = delete;
  MappedRecords& operator=(const MappedRecords&) = delete;
  ~MappedRecords();

  const ClassicFormat& Format() const { return format_; }
  // The snapshot length records are held to (libpcap's, when it differs).
  void SetSnaplen(uint32_t snaplen) { format_.snaplen = snaplen; }
  // kRecord, kEnd or kError (with libpcap's text in `error`).
  RecordStep Next(RecordView* out, std::string* error) {
    // Nearly every record lies whole inside the window: parsed here, in
    // the caller's loop; the window's moves, the end and damage out of line.
    if (map_ != nullptr && ParseWholeRecord(format_, map_ + (pos_ - mapStart_), size_t(mapStart_ + mapLen_ - pos_), out)) {
      pos_ += out->size;
      return RecordStep::kRecord;
    }
    return nextSlow(out, error);
  }

 private:
  MappedRecords(int fd, uint64_t size, size_t window, const ClassicFormat& format);
  bool mapAt(uint64_t pos, size_t need, std::string* error);
  void unmap();
  bool grew();
  RecordStep nextSlow(RecordView* out, std::string* error);

  int fd_;
  uint64_t fileSize_;
  size_t window_;
  ClassicFormat format_;
  uint64_t pos_ = kClassicFileHeader;  // the next record's offset in the file
  const uint8_t* map_ = nullptr;       // the window: file bytes [mapStart_, mapStart_ + mapLen_)
  uint64_t mapStart_ = 0;
  size_t mapLen_ = 0;
};

}  // namespace zq::agents::proto::pcap
