// Proxy URLs come from the environment and the configuration. Properties:
// parsing never crashes, and neither an error text nor a redacted text
// shows the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "xnet/proxy/from.h"
#include "xnet/proxy/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string tail(reinterpret_cast<const char*>(data), size);
  const std::string text = "socks5://agent:pw-SECRET-x@" + tail;
  auto u = zq::xnet::proxy::ParseURL(text);
  if (!u.ok() && std::string(u.status().message()).find("SECRET") != std::string::npos) std::abort();
  if (zq::xnet::proxy::RedactURL(text).find("SECRET") != std::string::npos &&
      tail.find("SECRET") == std::string::npos) {
    std::abort();
  }
  if (u.ok()) {
    auto d = zq::xnet::proxy::FromURL(&*u, zq::xnet::proxy::Direct());
    if (!d.ok() && std::string(d.status().message()).find("SECRET") != std::string::npos &&
        tail.find("SECRET") == std::string::npos) {
      std::abort();
    }
  }
  (void)zq::xnet::proxy::ParseURL(tail);
  (void)zq::xnet::proxy::SplitHostPort(tail);
  return 0;
}
