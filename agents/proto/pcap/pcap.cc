#include "agents/proto/pcap/pcap.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/sync/hand_off.h"
#include "core/sync/task.h"
#include "log/log.h"

namespace zq::agents::proto::pcap {
namespace {

// libpcap's error buffer, zero-filled for every call.
struct ErrBuf {
  char text[PCAP_ERRBUF_SIZE] = {};
};

absl::Status textError(const char* text) { return absl::UnknownError(text); }

std::atomic<size_t> g_fileReadBuffer{kFileReadBuffer};
std::atomic<FileRead> g_fileRead{FileRead::kBuffered};
std::atomic<size_t> g_recordBuffer{kRecordBuffer};

std::mutex g_findAllDevsMutex;

// Operations on a record whose open failed report this rather than hand
// libpcap a null handle.
absl::Status noHandle() { return absl::FailedPreconditionError("no capture handle"); }

}  // namespace

Pcap::Pcap() : handle_(std::make_shared<Handle>()) {}

Pcap::~Pcap() { Close(); }

OpenResult Pcap::Create(const std::string& device) {
  OpenResult r{std::unique_ptr<Pcap>(new Pcap()), absl::OkStatus()};
  r.pcap->Device = device;
  ErrBuf eb;
  r.pcap->handle_->cptr = pcap_create(device.c_str(), eb.text);
  if (r.pcap->handle_->cptr == nullptr) r.err = textError(eb.text);
  return r;
}

OpenResult Pcap::OpenOffline(const std::string& name, int fd) {
  OpenResult r{std::unique_ptr<Pcap>(new Pcap()), absl::OkStatus()};
  Pcap& p = *r.pcap;
  ErrBuf eb;
  if (name == "-") {
    p.FileName = name;
    p.handle_->cptr = pcap_open_offline(name.c_str(), eb.text);  // standard input
  } else if (!name.empty()) {
    p.FileName = name;
    // libpcap reads a file through stdio, whose default buffer is one
    // block: a read system call every 4 KiB is about half the cost of
    // reading a large capture. The stream is ours to set up, libpcap still
    // reads it. The buffer must be given: glibc ignores the size asked for
    // when setvbuf is left to allocate.
    FILE* stream = std::fopen(name.c_str(), "rbe");
    if (stream == nullptr) {
      r.err = textError((name + ": " + std::strerror(errno)).c_str());
      return r;
    }
    // A file read in place leaves the stream only the file header to read.
    const FileRead way = FileReadWay();
    std::unique_ptr<BufferedRecords> buffered =
        way == FileRead::kBuffered ? BufferedRecords::Open(fileno(stream), RecordBufferSize()) : nullptr;
    std::unique_ptr<MappedRecords> mapped = way == FileRead::kMapped ? MappedRecords::Open(fileno(stream)) : nullptr;
    const ClassicFormat* walk = buffered ? &buffered->Format() : mapped ? &mapped->Format() : nullptr;
    if (walk == nullptr) {
      const size_t size = FileReadBuffer();
      p.handle_->fileBuffer = NewFileBuffer(size);
      if (p.handle_->fileBuffer) std::setvbuf(stream, p.handle_->fileBuffer.get(), _IOFBF, size);
    }
    // Only the capture loop reads the stream (it is closed after the loop
    // has ended): stdio's lock, taken twice per packet, guards nothing.
    __fsetlocking(stream, FSETLOCKING_BYCALLER);
    p.handle_->cptr = pcap_fopen_offline(stream, eb.text);
    if (p.handle_->cptr == nullptr) {
      std::fclose(stream);  // libpcap did not take it
    } else if (walk != nullptr) {
      // libpcap read the same header; where it understood it otherwise,
      // its reading stands.
      const ClassicFormat& f = *walk;
      const bool agree = pcap_datalink(p.handle_->cptr) == f.linkType &&
                         pcap_snapshot(p.handle_->cptr) > 0 && uint32_t(pcap_snapshot(p.handle_->cptr)) == f.snaplen &&
                         pcap_get_tstamp_precision(p.handle_->cptr) == PCAP_TSTAMP_PRECISION_MICRO;
      if (agree) {
        p.handle_->buffered = std::move(buffered);
        p.handle_->mapped = std::move(mapped);
      }
    }
  } else {
    // A pipe may have been left non-blocking by whoever made it; libpcap
    // reads it with plain stdio and would take EAGAIN for the end.
    const int own = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (own < 0) {
      r.err = textError(std::strerror(errno));
      return r;
    }
    const int flags = fcntl(own, F_GETFL);
    if (flags >= 0) fcntl(own, F_SETFL, flags & ~O_NONBLOCK);
    FILE* stream = fdopen(own, "rb");
    if (stream == nullptr) {
      r.err = textError(std::strerror(errno));
      close(own);
      return r;
    }
    __fsetlocking(stream, FSETLOCKING_BYCALLER);  // as for a file, above
    p.handle_->cptr = pcap_fopen_offline(stream, eb.text);
    if (p.handle_->cptr == nullptr) std::fclose(stream);  // libpcap did not take it
  }
  if (p.handle_->cptr == nullptr) {
    r.err = textError(eb.text);
    return r;
  }
  p.Snaplen = pcap_snapshot(p.cptr());
  p.datalinkType = pcap_datalink(p.cptr());
  if (p.datalinkType < 0) {
    r.err = absl::UnknownError("invalid DLT " + std::to_string(p.datalinkType));
    p.Close();
  }
  return r;
}

absl::Status Pcap::statusError(int status) {
  return absl::UnknownError("(errnum=" + std::to_string(status) + ")");
}

absl::Status Pcap::SetBufferSize(int bytes) {
  if (bytes < 0) return absl::UnknownError("negative buffer size");
  if (cptr() == nullptr) return noHandle();
  const int st = pcap_set_buffer_size(cptr(), bytes);
  if (st < 0) return statusError(st);
  return absl::OkStatus();
}

absl::Status Pcap::SetSnaplen(int bytes) {
  if (cptr() == nullptr) return noHandle();
  const int st = pcap_set_snaplen(cptr(), bytes);
  if (st != 0) return statusError(st);
  Snaplen = bytes;
  return absl::OkStatus();
}

absl::Status Pcap::SetPromisc(bool on) {
  if (cptr() == nullptr) return noHandle();
  const int st = pcap_set_promisc(cptr(), on ? 1 : 0);
  if (st != 0) return statusError(st);
  Promisc = on ? 1 : 0;
  return absl::OkStatus();
}

absl::Status Pcap::SetTimeout(int milliseconds) {
  if (cptr() == nullptr) return noHandle();
  const int st = pcap_set_timeout(cptr(), milliseconds);
  if (st != 0) return statusError(st);
  Timeout = milliseconds;
  return absl::OkStatus();
}

absl::Status Pcap::Activate() {
  if (cptr() == nullptr) return noHandle();
  // Warnings (positive statuses) fail too: a capture that is not what was
  // asked for is not silently accepted.
  const int st = pcap_activate(cptr());
  if (st != 0) return statusError(st);
  datalinkType = pcap_datalink(cptr());
  if (datalinkType < 0) return absl::UnknownError("invalid DLT " + std::to_string(datalinkType));
  return absl::OkStatus();
}

absl::StatusOr<uint32_t> Pcap::Setfilter(const std::string& filter) {
  if (cptr() == nullptr) return noHandle();
  struct bpf_program prog {};
  if (pcap_compile(cptr(), &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) return GetErr();
  const uint32_t count = prog.bf_len;
  if (pcap_setfilter(cptr(), &prog) == -1) {
    pcap_freecode(&prog);
    return GetErr();
  }
  Filters.push_back(filter);
  filterCode_.assign(prog.bf_insns, prog.bf_insns + prog.bf_len);
  pcap_freecode(&prog);
  return count;
}

void Pcap::onPacketAllocless(u_char* user, const struct pcap_pkthdr* header, const u_char* bytes) {
  Pcap* p = reinterpret_cast<Pcap*>(user);
  // The loop's thread is the counters' only writer: a plain increment,
  // stored atomically for the statistics task to read, needs no locked
  // instruction per packet.
  const auto bump = [](std::atomic<uint32_t>& n) {
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  };
  bump(p->pktCnt_);
  const uint8_t code = pkt::NewPacketAllocless(
      *header, std::span<const uint8_t>(bytes, header->caplen), p->datalinkType, p->Packet);
  if (code != pkt::kDecodeOk) {
    if (code < pkt::kDecodeResultCount) bump(p->pktErr_[code]);
    return;
  }
  if (p->loopCallback_(p->Packet)) p->BreakLoop();
}

namespace {

// Records read from a regular capture file per dispatch: the events held
// back while they are decoded go out after each batch of them.
constexpr int kFileDispatchBatch = 1024;

enum class Source { kLive, kFile, kStream };

Source sourceOf(pcap_t* p) {
  FILE* f = pcap_file(p);
  if (f == nullptr) return Source::kLive;
  struct stat st {};
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) return Source::kFile;
  return Source::kStream;
}

// Whether reading the next record of a capture stream (the helper's pipe)
// will not wait: the record is whole in the stdio buffer, or the pipe has
// bytes to read now. glibc's read pointers are public members of FILE.
bool nextRecordReady(pcap_t* p) {
  FILE* f = pcap_file(p);
  const auto buffered = static_cast<size_t>(f->_IO_read_end - f->_IO_read_ptr);
  if (buffered >= kClassicRecordHeader) {
    uint32_t caplen;  // after the seconds and the fraction
    std::memcpy(&caplen, f->_IO_read_ptr + 8, sizeof caplen);
    if (pcap_is_swapped(p)) caplen = __builtin_bswap32(caplen);
    if (buffered - kClassicRecordHeader >= caplen) return true;
  }
  struct pollfd pfd {fileno(f), POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

}  // namespace

void Pcap::LoopWithCallbackAllocless(int count, LoopCallback callback) {
  if (cptr() == nullptr) return;
  loopCallback_ = std::move(callback);
  loopErr_ = absl::OkStatus();
  // The decoders called from here hold their events back and send them a
  // batch at a time; every point where the loop may wait for packets sends
  // them first: the end of each live dispatch (libpcap returns when the
  // buffered blocks are done or its timeout passed), a capture stream with
  // no whole record buffered, each batch of a file, and the loop's end.
  core::sync::HandOffScope handOffs;
  if (handle_->buffered != nullptr) {
    loopInPlace(*handle_->buffered, count);
    return;
  }
  if (handle_->mapped != nullptr) {
    loopInPlace(*handle_->mapped, count);
    return;
  }
  const Source source = sourceOf(cptr());
  int left = count;  // 0 or less: until the end, a break or a failure
  for (;;) {
    int want = source == Source::kLive ? -1 : source == Source::kFile ? kFileDispatchBatch : 1;
    if (count > 0 && (want <= 0 || want > left)) want = left;
    if (source == Source::kStream && !nextRecordReady(cptr())) core::sync::FlushHandOffs();
    const int r = pcap_dispatch(cptr(), want, &Pcap::onPacketAllocless, reinterpret_cast<u_char*>(this));
    if (r == PCAP_ERROR_BREAK) break;
    if (r < 0) {
      loopErr_ = GetErr();
      log::Warnln("pcap_loop failure:", std::string(loopErr_.message()));
      break;
    }
    if (r == 0 && source != Source::kLive) break;  // end of the file or stream
    if (count > 0 && (left -= r) <= 0) break;
    if (source != Source::kStream) core::sync::FlushHandOffs();
  }
}

// libpcap's offline loop, over the records read in place: a break is looked for
// before each record, the filter decides which records reach the handler,
// and a count above 0 ends the loop after that many have. A damaged or cut
// record ends it with the text libpcap gives. Held events go out after
// every batch of records, as they do after each dispatch of a file libpcap
// reads.
template <class Records>
void Pcap::loopInPlace(Records& records, int count) {
  Handle& h = *handle_;
  const struct bpf_program prog { uint32_t(filterCode_.size()), filterCode_.data() };
  const bool filtered = !filterCode_.empty();
  int delivered = 0;
  int sinceFlush = 0;
  RecordView rec;
  std::string error;
  for (;;) {
    // A plain load per record; only a request pays for the store.
    if (h.breakRequested.load(std::memory_order_relaxed)) {
      h.breakRequested.store(false, std::memory_order_relaxed);
      return;
    }
    if (++sinceFlush == kFileDispatchBatch) {
      sinceFlush = 0;
      core::sync::FlushHandOffs();
    }
    const RecordStep step = records.Next(&rec, &error);
    if (step == RecordStep::kEnd) return;
    if (step != RecordStep::kRecord) {
      loopErr_ = absl::UnknownError(error);
      log::Warnln("pcap_loop failure:", error);
      return;
    }
    if (filtered && pcap_offline_filter(&prog, &rec.header, rec.data) == 0) continue;
    onPacketAllocless(reinterpret_cast<u_char*>(this), &rec.header, rec.data);
    if (count > 0 && ++delivered >= count) return;
  }
}

void Pcap::BreakLoop() {
  std::shared_ptr<Handle> h = handle_;
  core::sync::StartTask("pcap-break", [h] {
    std::lock_guard<std::mutex> lock(h->m);
    if (h->cptr == nullptr) return;
    if (h->mapped != nullptr || h->buffered != nullptr) h->breakRequested.store(true, std::memory_order_relaxed);
    pcap_breakloop(h->cptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

absl::StatusOr<pkt::Stat> Pcap::Getstats() {
  if (cptr() == nullptr) return noHandle();
  struct pcap_stat ps {};
  if (pcap_stats(cptr(), &ps) == -1) return GetErr();
  pkt::Stat s;
  for (int code = 1; code < pkt::kDecodeResultCount; ++code) {
    const uint32_t n = pktErr_[code].load(std::memory_order_relaxed);
    if (n > 0) s.DecodeErr.emplace(std::string(pkt::kDecodeResultNames[code]), n);
  }
  s.Captured = pktCnt_.load(std::memory_order_relaxed);
  s.Received = ps.ps_recv;
  s.Dropped = ps.ps_drop;
  s.IfDropped = ps.ps_ifdrop;
  return s;
}

int Pcap::Datalink() { return cptr() ? pcap_datalink(cptr()) : -1; }

absl::Status Pcap::GetErr() {
  if (cptr() == nullptr) return noHandle();
  return absl::UnknownError(pcap_geterr(cptr()));
}

void Pcap::Close() {
  std::lock_guard<std::mutex> lock(handle_->m);
  if (handle_->cptr == nullptr) return;
  pcap_close(handle_->cptr);
  handle_->cptr = nullptr;
  handle_->fileBuffer.reset();
  handle_->mapped.reset();
  handle_->buffered.reset();
}

// The default buffer: the read system calls cost next to nothing against
// the records, and it stays in the smallest second-level cache with room
// to spare (read_buffer_bench shows every size from 16 KiB to 1 MiB alike
// once the buffer is page-aligned).
size_t FileReadBuffer() { return g_fileReadBuffer.load(std::memory_order_relaxed); }

void SetFileReadBuffer(size_t bytes) {
  g_fileReadBuffer.store(bytes == 0 ? kFileReadBuffer : bytes, std::memory_order_relaxed);
}

FileRead FileReadWay() { return g_fileRead.load(std::memory_order_relaxed); }

void SetFileRead(FileRead way) { g_fileRead.store(way, std::memory_order_relaxed); }

size_t RecordBufferSize() { return g_recordBuffer.load(std::memory_order_relaxed); }

void SetRecordBufferSize(size_t bytes) {
  g_recordBuffer.store(bytes == 0 ? kRecordBuffer : bytes, std::memory_order_relaxed);
}

bool MappedFileRead() { return FileReadWay() != FileRead::kLibpcap; }

void SetMappedFileRead(bool on) { SetFileRead(on ? FileRead::kBuffered : FileRead::kLibpcap); }

absl::StatusOr<std::vector<Interface>> FindAllDevs() {
  std::lock_guard<std::mutex> lock(g_findAllDevsMutex);
  ErrBuf eb;
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, eb.text) == -1 || all == nullptr) {
    if (all) pcap_freealldevs(all);
    return textError(eb.text);
  }
  std::vector<Interface> out;
  for (pcap_if_t* d = all; d != nullptr; d = d->next) {
    if (d->name == nullptr || d->name[0] == '\0') break;
    Interface i;
    i.Name = d->name;
    if (d->description) i.Description = d->description;
    if (d->flags & PCAP_IF_LOOPBACK) {
      i.Flags |= kIfLoopback;
      i.HardwareAddr = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
    } else {
      i.HardwareAddr = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    }
    i.Flags |= kIfUp;
    for (pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      if (a->addr == nullptr) continue;
      if (a->addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        i.Addresses.emplace_back(b, b + 4);
      } else if (a->addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
        i.Addresses.emplace_back(b, b + 16);
      }
    }
    if (!i.Addresses.empty()) out.push_back(std::move(i));
  }
  pcap_freealldevs(all);
  return out;
}

}  // namespace zq::agents::proto::pcap
