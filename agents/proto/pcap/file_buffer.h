// A buffer for reading a file into: page-aligned, so that the kernel's
// copy from the page cache writes at the offsets within a page it reads
// from. A buffer from malloc that is large enough to be mapped on its own
// (128 KiB and more) starts 16 bytes into a page; on the machine measured
// (AMD EPYC) the copy into such a buffer took twice the processor time of
// the whole raw read, whatever its size: loads and stores 16 bytes apart
// within a page stall each other. Aligned, every size from 16 KiB to 1 MiB
// reads alike (bench/replay read_buffer_bench).
#pragma once

#include <cstddef>
#include <memory>

namespace zq::agents::proto::pcap {

inline constexpr size_t kFileBufferPage = 4096;

struct FreeFileBuffer {
  void operator()(char* p) const noexcept;
};
using FileBuffer = std::unique_ptr<char[], FreeFileBuffer>;
// `bytes` rounded up to whole pages; null when that cannot be had.
FileBuffer NewFileBuffer(size_t bytes);

}  // namespace zq::agents::proto::pcap
