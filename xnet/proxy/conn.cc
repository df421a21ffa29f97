#include "xnet/proxy/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zq::xnet::proxy {
namespace {

absl::Status Errno(std::string_view what, int err) {
  return absl::UnavailableError(std::string(what) + ": " + std::strerror(err));
}

absl::Status Timeout() { return absl::DeadlineExceededError("i/o timeout"); }

int PollMillis(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
}

absl::Status AddrError(std::string_view addr, std::string_view why) {
  return absl::InvalidArgumentError("address " + std::string(addr) + ": " + std::string(why));
}

void SetKeepAlive(int fd, std::chrono::nanoseconds period) {
  int on = 1;
  int secs = static_cast<int>((period.count() + 999'999'999) / 1'000'000'000);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// One connect attempt to one resolved address, bounded by the deadline.
absl::StatusOr<Conn> ConnectOne(const addrinfo* ai, Deadline deadline) {
  Conn c(socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!c.valid()) return Errno("socket", errno);
  if (connect(c.fd(), ai->ai_addr, ai->ai_addrlen) == 0) return c;
  if (errno != EINPROGRESS) return Errno("connect", errno);
  pollfd p{c.fd(), POLLOUT, 0};
  for (;;) {
    int ms = PollMillis(deadline);
    if (ms == 0) return Timeout();
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errno("poll", errno);
    if (r > 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return Errno("connect", err);
  return c;
}

}  // namespace

Conn::~Conn() { Close(); }

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

int Conn::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

absl::Status Conn::Wait(short events, Deadline deadline) {
  pollfd p{fd_, events, 0};
  for (;;) {
    int ms = PollMillis(deadline);
    if (ms == 0) return Timeout();
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errno("poll", errno);
    if (r > 0) return absl::OkStatus();
  }
}

absl::Status Conn::WriteAll(const void* data, size_t n, Deadline deadline) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Errno("write", errno);
    if (auto s = Wait(POLLOUT, deadline); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status Conn::ReadFull(void* data, size_t n, Deadline deadline) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_, p + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return absl::UnavailableError(got == 0 ? "EOF" : "unexpected EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Errno("read", errno);
    if (auto s = Wait(POLLIN, deadline); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> Conn::ReadHeaderBlock(size_t max, Deadline deadline) {
  // Byte by byte, so nothing after the blank line is taken from the socket:
  // those bytes belong to whoever speaks next. Proxy answers are short.
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= max) return absl::ResourceExhaustedError("header too long");
    char c;
    absl::Status s = ReadFull(&c, 1, deadline);
    if (!s.ok()) {
      if (s.message() == "EOF" && !head.empty()) return absl::UnavailableError("unexpected EOF");
      return s;
    }
    head.push_back(c);
  }
  return head;
}

absl::StatusOr<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return AddrError(hp, "missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return AddrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return AddrError(hp, "missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return AddrError(hp, "too many colons in address");
      return AddrError(hp, "missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return AddrError(hp, "too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return AddrError(hp, "unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return AddrError(hp, "unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

absl::StatusOr<Conn> DialTCP(std::string_view network, std::string_view address, Deadline deadline,
                             std::chrono::nanoseconds keepAlive) {
  std::string prefix = "dial " + std::string(network);
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return absl::InvalidArgumentError(prefix + ": unknown network " + std::string(network));
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return absl::InvalidArgumentError(prefix + ": " + std::string(hp.status().message()));
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  int rc = getaddrinfo(host, hp->second.c_str(), &hints, &res);
  if (rc != 0) {
    return absl::UnavailableError(prefix + ": lookup " + hp->first + ": " + gai_strerror(rc));
  }
  std::vector<const addrinfo*> addrs;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) addrs.push_back(ai);
  absl::Status last = absl::UnavailableError("no address");
  absl::StatusOr<Conn> out = last;
  for (size_t n = 0; n < addrs.size(); ++n) {
    // Like Go's dialer: each remaining address gets an equal share of the
    // time left (at least 2 s), so one black-holed address cannot eat it all.
    auto now = Clock::now();
    if (now >= deadline) {
      last = Timeout();
      break;
    }
    auto share = (deadline - now) / static_cast<int64_t>(addrs.size() - n);
    Deadline attempt = std::min(deadline, now + std::max<Clock::duration>(share, std::chrono::seconds(2)));
    auto c = ConnectOne(addrs[n], attempt);
    if (c.ok()) {
      if (keepAlive.count() > 0) SetKeepAlive(c->fd(), keepAlive);
      int one = 1;
      setsockopt(c->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      out = std::move(c);
      freeaddrinfo(res);
      return out;
    }
    last = c.status();
  }
  freeaddrinfo(res);
  std::string text = prefix + " " + std::string(address) + ": " + std::string(last.message());
  return absl::Status(last.code(), text);
}

}  // namespace zq::xnet::proxy
