/*
 * Allocates page-aligned buffers with aligned_alloc, whose size must be a multiple of the
 * alignment; a zero request still gets one page, and the deleter releases it with free.
 */
#include "agents/proto/pcap/file_buffer.h"

#include <cstdlib>

namespace zq::agents::proto::pcap {

void FreeFileBuffer::operator()(char* p) const noexcept { std::free(p); }

FileBuffer NewFileBuffer(size_t bytes) {
  const size_t rounded = (bytes + kFileBufferPage - 1) / kFileBufferPage * kFileBufferPage;
  return FileBuffer(static_cast<char*>(std::aligned_alloc(kFileBufferPage, rounded == 0 ? kFileBufferPage : rounded)));
}

}  // namespace zq::agents::proto::pcap
