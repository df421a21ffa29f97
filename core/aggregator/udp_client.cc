/*
 * Builds the UDP client. Listen opens a local socket on any address and an ephemeral port, and
 * Resolve finds the destination. The client keeps that destination in the socket's own family, as
 * an IPv4-mapped IPv6 address when the socket is dual-stack. SockaddrText renders the resolved
 * address for Addr and error texts. Each Write is a single sendto of the whole buffer, retried on
 * EINTR.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "core/aggregator/client.h"

namespace zq::core::aggregator {

namespace {

std::string Errno(int e) { return std::strerror(e); }

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port"; the port after the last colon.
std::optional<HostPort> Split(std::string_view text) {
  // The last colon splits off the port, so "[::1]:8125" gives host "[::1]" and port "8125".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return std::nullopt;
    // Brackets are stripped: "[::1]" becomes "::1", the form getaddrinfo takes.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // a bare IPv6 address needs its brackets
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // A port must be all digits up to 65535: "", "80x" and "65536" are each rejected.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
  // Appended in order rather than "[" + std::string(buf): gcc 12 at -O3
  // takes that insert at the front for an overlapping copy (-Wrestrict).
  std::string text = "[";
  text += buf;
  text += "]:";
  text += std::to_string(ntohs(a.sin6_port));
  return text;
}

// The destination for `family` (AF_UNSPEC: IPv4 preferred, as for "udp").
absl::StatusOr<sockaddr_storage> Resolve(std::string_view network, std::string_view address,
                                         int family) {
  auto hp = Split(address);
  if (!hp) {
    return absl::InvalidArgumentError("address " + std::string(address) + ": missing port in address");
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  // AI_NUMERICSERV skips any service-name lookup; Split has already required digits.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host, as in ":8125", passes no node name, which getaddrinfo answers with a loopback
  // address.
  int rc = getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    return absl::UnavailableError("lookup " + std::string(network) + " " + std::string(address) +
                                  ": " + gai_strerror(rc));
  }
  const addrinfo* pick = res;
  // The first IPv4 result wins; with none, the first result of any family is used.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  sockaddr_storage ss{};
  // The address is copied out before freeaddrinfo releases the list, so the returned storage owns
  // it.
  std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
  freeaddrinfo(res);
  return ss;
}

// An IPv4 destination as an IPv4-mapped IPv6 address, for a dual-stack socket.
sockaddr_storage MapToV6(const sockaddr_storage& ss) {
  if (ss.ss_family != AF_INET) return ss;
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  sockaddr_storage out{};
  auto& b = reinterpret_cast<sockaddr_in6&>(out);
  b.sin6_family = AF_INET6;
  b.sin6_port = a.sin_port;
  // Bytes 0 to 9 stay zero from the value-initialized storage. With 0xff at 10 and 11 and the IPv4
  // address in the last four, this is the ::ffff:a.b.c.d form.
  b.sin6_addr.s6_addr[10] = 0xff;
  b.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&b.sin6_addr.s6_addr[12], &a.sin_addr, 4);
  return out;
}

class udpclient final : public Client {
 public:
  udpclient(int fd, sockaddr_storage dst, std::string addr)
      : conn_(fd), dst_(dst), addr_(std::move(addr)) {}
  ~udpclient() override { (void)Close(); }

  std::string Addr() const override { return addr_; }

  absl::Status Close() override {
    if (conn_ < 0) return absl::OkStatus();
    int rc = ::close(conn_);
    // The descriptor is marked closed even when close fails, so a later Close or the destructor
    // does not close it again.
    conn_ = -1;
    if (rc != 0) return absl::InternalError("close udp " + addr_ + ": " + Errno(errno));
    return absl::OkStatus();
  }

  bool IsPacketOriented() const override { return true; }
  void Reset() override {}

  WriteResult Write(std::span<const uint8_t> bytes) override {
    if (conn_ < 0) return {0, absl::FailedPreconditionError("write udp " + addr_ + ": closed")};
    // The length has to match dst_'s family for sendto to accept the address.
    socklen_t len = dst_.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    ssize_t n;
    do {
      n = ::sendto(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&dst_), len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {0, absl::UnavailableError("write udp " + addr_ + ": " + Errno(errno))};
    return {n, absl::OkStatus()};
  }

 private:
  int conn_;
  sockaddr_storage dst_;  // in the socket's own family
  std::string addr_;
};

// Opens the local socket of `network` on any address and an ephemeral
// port. "udp" prefers a dual-stack IPv6 socket, so both IPv4 and IPv6
// destinations are reachable, and falls back to IPv4 without IPv6.
absl::StatusOr<int> Listen(std::string_view network, int* family) {
  // Each failure path closes the descriptor it opened and returns -1; the caller reports errno.
  auto open = [](int fam, bool v6only) -> int {
    int fd = ::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (fam == AF_INET6) {
      // IPV6_V6ONLY off makes the socket dual-stack, so IPv4-mapped destinations reach IPv4 hosts.
      int on = v6only ? 1 : 0;
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
        ::close(fd);
        return -1;
      }
    }
    // Zeroed storage binds the wildcard address and port 0, so the kernel picks an ephemeral port.
    sockaddr_storage any{};
    any.ss_family = static_cast<sa_family_t>(fam);
    socklen_t len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), len) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  int fd = -1;
  if (network == "udp4") {
    *family = AF_INET;
    fd = open(AF_INET, false);
  } else if (network == "udp6") {
    *family = AF_INET6;
    fd = open(AF_INET6, true);
  } else {
    *family = AF_INET6;
    fd = open(AF_INET6, false);
    if (fd < 0) {
      *family = AF_INET;
      // When the dual-stack socket cannot be opened, plain IPv4 is tried.
      fd = open(AF_INET, false);
    }
  }
  if (fd < 0) return absl::UnavailableError("listen " + std::string(network) + " :0: " + Errno(errno));
  return fd;
}

}  // namespace

absl::StatusOr<std::unique_ptr<Client>> UDPClient(std::string_view network,
                                                  std::string_view address) {
  int family = AF_UNSPEC;
  absl::StatusOr<int> fd = Listen(network, &family);
  if (!fd.ok()) return fd.status();
  // udp4 and udp6 restrict the lookup to their family; anything else lets Resolve prefer IPv4.
  int want = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  absl::StatusOr<sockaddr_storage> dst = Resolve(network, address, want);
  if (!dst.ok()) {
    ::close(*fd);
    return dst.status();
  }
  // The text is taken before mapping, so Addr shows an IPv4 destination in its IPv4 form.
  std::string text = SockaddrText(*dst);
  sockaddr_storage to = family == AF_INET6 ? MapToV6(*dst) : *dst;
  return std::unique_ptr<Client>(std::make_unique<udpclient>(*fd, to, std::move(text)));
}

}  // namespace zq::core::aggregator
