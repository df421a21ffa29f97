// Fuzzes the in-place record walk of classic capture files against
// libpcap's own read of the same bytes. Input: a capture file. The walk,
// over a mapped window of one page so that it moves at nearly every
// record, and through a buffer of one page (refilled as often, grown for
// large records), must give libpcap's records (headers and bytes), end and
// error text; a difference aborts. Files the walk leaves to libpcap are
// only opened.
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agents/proto/pcap/buffered_records.h"
#include "agents/proto/pcap/mapped_records.h"

using zq::agents::proto::pcap::BufferedRecords;
using zq::agents::proto::pcap::MappedRecords;
using zq::agents::proto::pcap::RecordStep;
using zq::agents::proto::pcap::RecordView;

namespace {

bool sameRecord(const pcap_pkthdr& a, const uint8_t* ad, const pcap_pkthdr& b, const uint8_t* bd) {
  return a.ts.tv_sec == b.ts.tv_sec && a.ts.tv_usec == b.ts.tv_usec && a.caplen == b.caplen && a.len == b.len &&
         (a.caplen == 0 || std::memcmp(ad, bd, a.caplen) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("classic-records-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return 0;
  }
  auto mapped = MappedRecords::Open(fd, 1);
  auto buffered = BufferedRecords::Open(fd, 1);
  if ((mapped == nullptr) != (buffered == nullptr)) abort();
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = stream != nullptr ? pcap_fopen_offline(stream, err) : nullptr;
  if (p == nullptr) {
    if (stream != nullptr) std::fclose(stream);
    close(fd);
    return 0;  // a file libpcap does not open is never read in place
  }
  if (mapped != nullptr) {
    if (pcap_datalink(p) != mapped->Format().linkType) abort();
    mapped->SetSnaplen(uint32_t(pcap_snapshot(p)));
    buffered->SetSnaplen(uint32_t(pcap_snapshot(p)));
    for (;;) {
      pcap_pkthdr* h = nullptr;
      const u_char* bytes = nullptr;
      const int st = pcap_next_ex(p, &h, &bytes);
      RecordView rec, inBuffer;
      std::string error, bufferError;
      const RecordStep step = mapped->Next(&rec, &error);
      const RecordStep bufferStep = buffered->Next(&inBuffer, &bufferError);
      if (st == 1) {
        if (step != RecordStep::kRecord || !sameRecord(*h, bytes, rec.header, rec.data)) abort();
        if (bufferStep != RecordStep::kRecord || !sameRecord(*h, bytes, inBuffer.header, inBuffer.data)) abort();
        continue;
      }
      if (st == PCAP_ERROR_BREAK ? step != RecordStep::kEnd : step != RecordStep::kError || error != pcap_geterr(p)) {
        abort();
      }
      if (bufferStep != step || bufferError != error) abort();
      break;
    }
  }
  pcap_close(p);
  close(fd);
  return 0;
}
