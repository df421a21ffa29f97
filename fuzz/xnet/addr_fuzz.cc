// Address texts reach the parsers from connection hints of the sibling agent
// and from /proc, so they must take any bytes. Property: every normalised
// bind text is a fixed point of the normaliser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "xnet/addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string bind = zq::xnet::GetBindStr(text);
  if (!bind.empty() && zq::xnet::GetBindStr(bind) != bind) std::abort();
  zq::xnet::getIPandPort(text, false);
  zq::xnet::HostPort hp = zq::xnet::SplitHostAndPort(text);
  if (!hp.host.empty() && hp.host.find_first_of("[] ,@!") != std::string::npos) std::abort();
  zq::xnet::GetIPStr(text);
  return 0;
}
