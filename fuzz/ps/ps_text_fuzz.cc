// The /proc and binding text parsers on untrusted bytes: a process's
// environment, cgroup and socket tables are written by whoever runs it.
// Checks: no crash or overread, and every parsed binding's text form parses
// back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/container_name.h"
#include "agents/sys/ps/proc_sockets.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (zq::log::SetLevel(0), true);
  (void)quiet;
  using namespace zq::agents::sys::ps;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::set<std::string> local = {"", "localhost"};
  (void)ContainerNameFromEnviron(text);
  (void)ContainerNameFromCgroup(text, local);
  (void)ParseAddrFromProc(text);
  (void)SocketInode(text);
  for (const SocketRow& row : ParseSocketsData(text, "fuzz")) {
    if (row.size() < 10) std::abort();
    (void)ParseAddrFromProc(row[1]);
  }
  if (std::optional<Bindings> b = ParseBindings(text, false)) {
    std::optional<Bindings> again = ParseBindings(b->String(), false);
    if (!again || !again->Equal(*b)) std::abort();
  }
  return 0;
}
