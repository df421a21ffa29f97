// Dialers made from a proxy URL or from the environment.
//
// Contract:
// - FromURL accepts the schemes "socks" and "socks5" (port 1080 when none is
//   given); its errors are the "proxy: ..." texts below.
// - FromEnvironment never fails: SOCKS_SERVER, ALL_PROXY and all_proxy are
//   tried in this order, an unusable value is skipped, and the direct dialer
//   is the last resort. NO_PROXY (or no_proxy) wraps the result in PerHost.
#pragma once

#include <memory>

#include "absl/status/statusor.h"
#include "xnet/proxy/dialer.h"
#include "xnet/proxy/url.h"

namespace zq::xnet::proxy {

absl::StatusOr<std::shared_ptr<Dialer>> FromURL(const URL* u, std::shared_ptr<Dialer> forward);

std::shared_ptr<Dialer> FromEnvironment();

}  // namespace zq::xnet::proxy
