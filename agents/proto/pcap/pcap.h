// Pcap: a thin binding around one libpcap capture handle.
//
// Contract:
// - Live: Create, then SetBufferSize / SetSnaplen / SetPromisc / SetTimeout,
//   then Activate; each step is one libpcap call and records the value in
//   force. Offline: OpenOffline by file name, or from an open descriptor
//   (the capture helper's pipe; the binding reads a duplicate of it, so the
//   caller's descriptor stays the caller's to close). A classic pcap file
//   opened by name is read in place, by the binding's own record walk
//   (buffered_records.h; mapped_records.h on request), when its format is
//   one that walk matches libpcap on; libpcap still opens it, compiles its
//   filters and says what it holds, and its installed filter is applied
//   to each record with libpcap's own offline filter. Everything else is
//   read by libpcap.
// - LoopWithCallbackAllocless runs the capture loop on the calling task.
//   Every frame is decoded into the one reused `Packet` and counted;
//   frames that do not decode are counted by result code and dropped, the
//   rest go to the callback (valid only during the call; returning true
//   asks the loop to stop). No allocation per frame.
// - BreakLoop may be called from any task; it never touches a closed handle.
// - Close runs only while no loop is running; a second Close does nothing.
// - Failures are returned as absl::Status with the texts libpcap gives
//   (or "(errnum=N)" for a failed setter/activation status).
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agents/proto/pcap/buffered_records.h"
#include "agents/proto/pcap/file_buffer.h"
#include "agents/proto/pcap/mapped_records.h"
#include "agents/proto/pcap/pkt/decode.h"
#include "agents/proto/pcap/pkt/stat.h"
#include "agents/proto/pcap/pkt/tcp_packet.h"

namespace zq::agents::proto::pcap {

class Pcap;

// How a classic capture file opened by name is read: by the record walk
// through a small reused buffer (the default), by the same walk over a
// mapping of the file, or by libpcap (as every other file is).
enum class FileRead { kBuffered, kMapped, kLibpcap };

struct OpenResult {
  std::unique_ptr<Pcap> pcap;  // also returned with an error, without a handle
  absl::Status err;
};

inline constexpr uint32_t kIfUp = 0x1;
inline constexpr uint32_t kIfLoopback = 0x4;

struct Interface {
  std::string Name;
  std::string Description;
  std::array<uint8_t, 6> HardwareAddr{};
  std::vector<std::vector<uint8_t>> Addresses;  // 4-byte IPv4, 16-byte IPv6
  uint32_t Flags = 0;
};

class Pcap {
 public:
  using LoopCallback = std::function<bool(pkt::TcpPacket&)>;

  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;
  ~Pcap();

  static OpenResult Create(const std::string& device);
  static OpenResult OpenOffline(const std::string& name, int fd = -1);

  absl::Status SetBufferSize(int bytes);
  absl::Status SetSnaplen(int bytes);
  absl::Status SetPromisc(bool on);
  absl::Status SetTimeout(int milliseconds);
  absl::Status Activate();

  // Compiles and installs a filter; returns its instruction count.
  absl::StatusOr<uint32_t> Setfilter(const std::string& filter);
  void LoopWithCallbackAllocless(int count, LoopCallback callback);
  // The failure that ended the last loop (a capture file cut mid-record, a
  // bad record length, a device error); OK after an end of file or a break.
  absl::Status LoopError() const { return loopErr_; }
  void BreakLoop();
  // Whether the capture loop reads the file in place (by the record walk,
  // through its buffer or a mapping) rather than through libpcap, and
  // which way.
  bool ReadsMapped() const { return handle_->mapped != nullptr || handle_->buffered != nullptr; }
  FileRead ReadsBy() const {
    return handle_->buffered ? FileRead::kBuffered : handle_->mapped ? FileRead::kMapped : FileRead::kLibpcap;
  }
  absl::StatusOr<pkt::Stat> Getstats();
  int Datalink();
  absl::Status GetErr();
  void Close();

  std::string FileName;
  std::string Device;
  std::vector<std::string> Filters;
  pkt::TcpPacket Packet;
  int32_t datalinkType = -1;
  int32_t Snaplen = 0;
  int32_t Promisc = 0;
  int32_t Timeout = 0;

  uint32_t PacketCount() const { return pktCnt_.load(std::memory_order_relaxed); }
  uint32_t ErrorCount(uint8_t code) const {
    return code < pkt::kDecodeResultCount ? pktErr_[code].load(std::memory_order_relaxed) : 0;
  }

 private:
  // The handle and the lock that guards closing it, shared with break
  // tasks so that a late break finds the handle gone instead of freed.
  struct Handle {
    std::mutex m;
    pcap_t* cptr = nullptr;
    // The stdio buffer of a capture file read by name; freed only after
    // libpcap has closed the stream that reads through it.
    FileBuffer fileBuffer;
    // The in-place reader of a classic file (one of the two), and the
    // break request that its loop (which libpcap does not run) looks at
    // before each record.
    std::unique_ptr<BufferedRecords> buffered;
    std::unique_ptr<MappedRecords> mapped;
    std::atomic<bool> breakRequested{false};
  };

  Pcap();
  static void onPacketAllocless(u_char* user, const struct pcap_pkthdr* header, const u_char* bytes);
  pcap_t* cptr() const { return handle_->cptr; }
  absl::Status statusError(int status);
  template <class Records>
  void loopInPlace(Records& records, int count);

  std::shared_ptr<Handle> handle_;
  LoopCallback loopCallback_;
  absl::Status loopErr_;
  // The installed filter, kept for the in-place read (libpcap holds its
  // own copy for its loop).
  std::vector<bpf_insn> filterCode_;
  // Written by the loop's thread only, read by any.
  std::atomic<uint32_t> pktCnt_{0};
  std::array<std::atomic<uint32_t>, pkt::kDecodeResultCount> pktErr_{};
};

// The host's capture devices that have at least one IPv4 or IPv6 address.
absl::StatusOr<std::vector<Interface>> FindAllDevs();

// The stdio buffer a capture file opened by name is read through
// (kFileReadBuffer unless set). Setting it is for benchmarks that sweep the
// size; it applies to files opened afterwards. Zero restores the default.
inline constexpr size_t kFileReadBuffer = size_t(64) << 10;
size_t FileReadBuffer();
void SetFileReadBuffer(size_t bytes);

// How files opened afterwards are read (kBuffered unless set). For tests
// and benchmarks that compare the ways.
FileRead FileReadWay();
void SetFileRead(FileRead way);
// The buffer a file read in place by default is read through
// (kRecordBuffer unless set; it grows for a record larger than it). Setting
// it is for benchmarks that sweep the size; zero restores the default.
size_t RecordBufferSize();
void SetRecordBufferSize(size_t bytes);
// Whether files opened afterwards may be read in place; on restores the
// default way, off reads every file with libpcap.
bool MappedFileRead();
void SetMappedFileRead(bool on);


}  // namespace zq::agents::proto::pcap
