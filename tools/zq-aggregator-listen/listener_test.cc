// The listener's stop: what senders had already written when it came is
// still read and handed on.
#include "tools/zq-aggregator-listen/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zq::tools::aggrlisten {
namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/zq-listener-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A binary frame of one point: host 9, value 12.5, type 'g', name `name`.
std::vector<uint8_t> Frame(char name) {
  return {0, 27, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0x65, 0x53, 0xf1, 0x00,
          0x40, 0x29, 0, 0, 0, 0, 0, 0, 'g', 1, static_cast<uint8_t>(name)};
}

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  return fd;
}

// The stop is already signalled when Run starts, as when the stop signal
// reaches a listener the scheduler has not run since the sender ended:
// a connection never accepted (its sender gone), one still open, and a
// datagram all still come out.
TEST(ListenerTest, StopReadsWhatHadArrived) {
  TempDir dir;
  const std::string path = (dir.path / "aggr.sock").string();
  std::set<std::string> names;
  Listener listener({.onPoints =
                         [&](const std::string&, std::vector<Point>& points) {
                           for (const Point& p : points) names.insert(p.name);
                         },
                     .onProblem = [](const std::string&, const std::string& problem) { ADD_FAILURE() << problem; }});
  ASSERT_TRUE(listener.ListenUnix(path).ok());
  auto udp = listener.ListenUdp("127.0.0.1:0");
  ASSERT_TRUE(udp.ok());

  int gone = ConnectUnix(path);
  auto frame = Frame('a');
  ASSERT_EQ(::write(gone, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  ::close(gone);
  int open = ConnectUnix(path);
  frame = Frame('b');
  ASSERT_EQ(::write(open, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  int dgram = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(udp->substr(udp->rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string line = "7 c 1 c\n";
  ASSERT_EQ(::sendto(dgram, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            static_cast<ssize_t>(line.size()));

  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  ASSERT_TRUE(listener.Run(stop[0]).ok());
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c"}));

  ::close(open);
  ::close(dgram);
  ::close(stop[0]);
  ::close(stop[1]);
}

}  // namespace
}  // namespace zq::tools::aggrlisten
