#include "agents/proto/tcp/sniffer/sniffer_factory.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "agents/proto/tcp/sniffer/capture_filter.h"
#include "agents/proto/tcp/sniffer/helper_process.h"
#include "agents/sys/ps/netns.h"
#include "xnet/quote.h"
#include "agents/zq-dump/client/exe_permissions.h"
#include "core/signals/signals.h"
#include "core/sync/event.h"
#include "core/sync/select.h"
#include "core/sync/task.h"
#include "fmt/format.h"
#include "log/log.h"

extern char** environ;

namespace zq::agents::proto::tcp::sniffer {
namespace {

constexpr char kIPv6IssueUrl[] = "zq/ErrorIPv6issue";

std::string Msg(const absl::Status& s) { return std::string(s.message()); }

// "exit status N" / "signal: NAME" as the wait result's text.
std::string WaitText(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "<nil>" : fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

// Copies the helper's standard error to the log output, line by line and
// unchanged (no date or level in front: the lines are the helper's own).
// The returned event fires once the helper's standard error has ended and
// its last line is in the log.
std::shared_ptr<core::sync::Event> StartStderrCopy(int fd) {
  auto copied = std::make_shared<core::sync::Event>();
  core::sync::StartTask("zq-dump-stderr", [fd, copied] {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        log::WriteUnchanged(std::string_view(pending).substr(0, eol + 1));
        pending.erase(0, eol + 1);
      }
    }
    if (!pending.empty()) log::WriteUnchanged(pending);
    ::close(fd);
    copied->Fire();
  });
  return copied;
}

// The per-sniffer part of the capture settings.
void applySettings(TcpConnectionSniffer& sniffer, const CaptureSettings& s) {
  sniffer.supportIPv6 = s.ipv6;
  sniffer.captureResponses = s.captureResponses;
  sniffer.streamLengthLimit = s.streamLengthLimit;
  sniffer.asyncModeStarter = s.asyncModeStarter;
  sniffer.pendingDelivery = s.pendingDelivery;
}

// The link types the packet decoder reads.
bool SupportedLinkType(int link) {
  return link == pcap::pkt::kLinkTypeNull || link == pcap::pkt::kLinkTypeEthernet ||
         link == pcap::pkt::kLinkTypeLinuxSll;
}

std::string LinkTypeName(int link) {
  const char* name = pcap_datalink_val_to_name(link);
  return fmt::format("{} ({})", name != nullptr ? name : "unknown", link);
}

// Frames of another link type would all be dropped by the decoder: the
// source is refused with what it is, what is read, and how to get that.
absl::Status UnsupportedLinkType(std::string_view source, int link, std::string_view remedy) {
  return absl::InvalidArgumentError(fmt::format(
      "{} has link type {}; supported link types: {}, {}, {}; {}", source, LinkTypeName(link),
      LinkTypeName(pcap::pkt::kLinkTypeNull), LinkTypeName(pcap::pkt::kLinkTypeEthernet),
      LinkTypeName(pcap::pkt::kLinkTypeLinuxSll), remedy));
}

// tcpdump -i any writes LINUX_SLL2 unless told otherwise.
constexpr std::string_view kRecordReadable =
    "record with \"tcpdump -y LINUX_SLL -i any\", or on one interface";

}  // namespace

bool IsErrorIPv6issue(const absl::Status& err) {
  return err.GetPayload(kIPv6IssueUrl).has_value();
}

absl::StatusOr<std::unique_ptr<pcap::Pcap>> CustomPcapOpenLive(const std::string& device,
                                                               int bufferSize, int snapLen,
                                                               bool promisc, int timeoutMs) {
  sys::ps::ScopedNetNamespace netns = sys::ps::NetNamespaces::Global().SetDefaultNetNamespace();
  pcap::OpenResult r = pcap::Pcap::Create(device);
  if (!r.err.ok()) {
    log::Warnln("Create failed:", Msg(r.err));
    if (r.pcap) r.pcap->Close();
    return r.err;
  }
  std::unique_ptr<pcap::Pcap> p = std::move(r.pcap);
  auto fail = [&](const char* what, const absl::Status& st) {
    log::Warnln(what, Msg(st));
    p->Close();
    return st;
  };
  if (absl::Status st = p->SetBufferSize(bufferSize); !st.ok()) return fail("SetBufferSize failed:", st);
  if (absl::Status st = p->SetSnaplen(snapLen); !st.ok()) return fail("SetSnaplen failed:", st);
  if (promisc) {
    if (absl::Status st = p->SetPromisc(true); !st.ok()) log::Println("Cannot set promiscuous mode");
  }
  if (absl::Status st = p->SetTimeout(std::max(timeoutMs, kMinCaptureTimeoutMs)); !st.ok()) {
    return fail("SetTimeout failed:", st);
  }
  if (absl::Status st = p->Activate(); !st.ok()) return fail("Activate failed:", st);
  return p;
}

absl::Status setup(TcpConnectionSniffer& sniffer, const Netdevice& dev, const CaptureSettings& s,
                   stream::TcpConnectionHandlerFactory factory) {
  sniffer.device = dev.Name;
  absl::StatusOr<CaptureFilter> filter =
      composeBPF(s.vlanLevels, s.vlanId, s.subsamplingBits, sniffer.handle->Datalink(), dev);
  if (!filter.ok()) return filter.status();
  std::string text = filter->text;
  absl::StatusOr<uint32_t> count = sniffer.handle->Setfilter(text);
  constexpr std::string_view kHead = "ip proto \\tcp";
  if (!count.ok() && Msg(count.status()).find("unknown ip proto") != std::string::npos) {
    if (size_t at = text.find(kHead); at != std::string::npos) {
      text.replace(at, kHead.size(), "tcp");
      count = sniffer.handle->Setfilter(text);
    }
  }
  if (!count.ok()) {
    sniffer.handle->Close();
    absl::Status err = absl::InvalidArgumentError(fmt::format(
        "Error: setting filter [{}] on {} failed: {}", text, dev.Name, Msg(count.status())));
    if (filter->hasIPv6) err.SetPayload(kIPv6IssueUrl, absl::Cord("ipv6"));
    return err;
  }
  log::Printf("[{}] Applying filter [{}]: {}", dev.Name, *count, text);
  sniffer.connections.clear();
  sniffer.handlerFactory = std::move(factory);
  applySettings(sniffer, s);
  sniffer.bindings = dev.Binds;
  return absl::OkStatus();
}

SnifferOrError NewTcpConnectionSniffer(const Netdevice& dev, const CaptureSettings& s,
                                       std::shared_ptr<SynLatencyQueue> latency,
                                       stream::TcpConnectionHandlerFactory factory) {
  auto sniffer = std::make_unique<TcpConnectionSniffer>();
  sniffer->synResponseQueue = std::move(latency);
  absl::StatusOr<std::unique_ptr<pcap::Pcap>> p =
      CustomPcapOpenLive(dev.Name, s.bufferSize, s.snapLen, false, s.timeoutMs);
  if (!p.ok()) {
    return absl::UnavailableError(fmt::format("Openlive({}) failed: {}", dev.Name, Msg(p.status())));
  }
  // A raw-IP device (a tun device) opens fine, and then every frame would
  // be dropped without a word.
  if (const int link = (*p)->Datalink(); !SupportedLinkType(link)) {
    (*p)->Close();
    return UnsupportedLinkType(fmt::format("device {}", dev.Name), link,
                               "capture on device \"any\", which sees this device's traffic too, "
                               "or on an Ethernet or loopback interface");
  }
  sniffer->handle = std::make_shared<LibpcapTcpPacketGenerator>(std::move(*p));
  if (absl::Status st = setup(*sniffer, dev, s, std::move(factory)); !st.ok()) return st;
  return sniffer;
}

SnifferOrError NewTcpDumpSniffer(const std::string& file, const std::string& binds,
                                 const CaptureSettings& s, std::shared_ptr<SynLatencyQueue> latency,
                                 stream::TcpConnectionHandlerFactory factory) {
  pcap::OpenResult r = pcap::Pcap::OpenOffline(file);
  if (!r.err.ok()) {
    return absl::UnavailableError(
        fmt::format("OpenOffline({},nil) failed: {}", file, Msg(r.err)));
  }
  if (const int link = r.pcap->Datalink(); !SupportedLinkType(link)) {
    r.pcap->Close();
    return UnsupportedLinkType(fmt::format("capture file {}", file), link, kRecordReadable);
  }
  auto sniffer = std::make_unique<TcpConnectionSniffer>();
  sniffer->synResponseQueue = std::move(latency);
  sniffer->handle = std::make_shared<LibpcapTcpPacketGenerator>(std::move(r.pcap));
  Netdevice dev = DenormalizeBindings(binds, s.ipv6, true, kTestDevice);
  if (absl::Status st = setup(*sniffer, dev, s, std::move(factory)); !st.ok()) return st;
  return sniffer;
}

std::vector<std::string> HelperArguments(int bufferSize, int snapLen, const std::string& filter) {
  return {"-i", "any", "-B", std::to_string(bufferSize / 1048576), "-s", std::to_string(snapLen),
          "-q", "-p",  "-n", "-w", "-", "-f", filter};
}

namespace {

// The running helper: its process, the read end of its capture stream and
// our copy of the stream's write end.
// How long the end of a helper waits for its standard error to be copied.
constexpr std::chrono::seconds kHelperStderrDrain{1};

struct SpawnedHelper {
  pid_t pid = -1;
  int streamRead = -1;
  int streamWrite = -1;
  std::shared_ptr<core::sync::Event> stderrCopied;
};

// Starts the helper with the fixed arguments, its standard output on a
// pipe and its standard error copied to the log.
absl::StatusOr<SpawnedHelper> SpawnHelper(const std::string& helperPath, std::vector<std::string> args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return absl::InternalError(fmt::format("error creating pipe: {}", std::strerror(errno)));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return absl::InternalError(fmt::format("error creating pipe: {}", std::strerror(e)));
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(helperPath.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The agent blocks the stop signals and ignores SIGPIPE; the helper must
  // get them back, or it could not be stopped.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, helperPath.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[0]);
    return absl::UnavailableError(fmt::format("Pcap Helper exec {} failed: {}",
                                              xnet::Quote(helperPath), std::strerror(rc)));
  }
  return SpawnedHelper{pid, out[0], out[1], StartStderrCopy(err[0])};
}

// The helper's two watchers: one kills it when the sniffer ends first, one
// reaps it, reports its end, interrupts the agent and ends the stream.
// The returned queue is closed when the sniffer ends.
std::shared_ptr<ExitedQueue> WatchHelper(pid_t pid, int streamWrite,
                                         std::shared_ptr<core::sync::Event> stderrCopied) {
  auto exited = std::make_shared<ExitedQueue>(0);
  auto childEnded = std::make_shared<core::sync::Event>();
  // The kill and the reap must not cross (a reaped pid may already belong
  // to another process): HelperProcess notes the end before the reap.
  auto child = std::make_shared<HelperProcess>(pid);
  core::sync::StartTask("zq-dump-kill", [exited, childEnded, child] {
    bool sniffer_first = false;
    core::sync::Select()
        .Recv(*exited, [&](std::optional<bool>) { sniffer_first = true; })
        .On(*childEnded, [] {})
        .Wait();
    const auto announce = [] { log::Println("sniffer exited, killing helper"); };
    if (!sniffer_first || child->KillUnlessEnded(SIGKILL, announce) == HelperProcess::Kill::kAlreadyEnded) {
      log::Println("zq-dump exited");
    }
  });
  core::sync::StartTask("zq-dump-wait", [childEnded, child, streamWrite, stderrCopied] {
    child->WaitEnded();
    const int status = child->Reap();
    // The helper's last words (why it ended) belong before its exit line.
    // Bounded: a process the helper left behind may still hold its stderr.
    stderrCopied->WaitFor(kHelperStderrDrain);
    log::Printf("zq-dump finished with exit code: {}", WaitText(status));
    childEnded->Fire();
    core::signals::SelfInterrupt();
    // Our copy of the write end is the last one: closing it ends the stream
    // and so the capture loop. The read end belongs to the constructor and
    // to libpcap, which reads from a copy of it; it is never closed here.
    ::close(streamWrite);
  });
  return exited;
}

}  // namespace

SnifferOrError NewTcpDumpHelper(const std::string& helperPath, const std::string& binds,
                                const CaptureSettings& s, std::shared_ptr<SynLatencyQueue> latency,
                                stream::TcpConnectionHandlerFactory factory) {
  Netdevice dev = DenormalizeBindings(binds, s.ipv6, true, kAnyDevice);
  absl::StatusOr<CaptureFilter> filter =
      composeBPF(s.vlanLevels, s.vlanId, s.subsamplingBits, kDltLinuxSll, dev);
  if (!filter.ok()) return filter.status();

  // The helper runs with capture rights: the file is checked again right
  // before it is started, not only at start-up.
  if (absl::Status st = zq_dump::client::CheckExePermissions(helperPath, false); !st.ok()) {
    return absl::FailedPreconditionError(fmt::format("Pcap Helper exec {} failed: {}",
                                                     xnet::Quote(helperPath), Msg(st)));
  }
  absl::StatusOr<SpawnedHelper> helper =
      SpawnHelper(helperPath, HelperArguments(s.bufferSize, s.snapLen, filter->text));
  if (!helper.ok()) return helper.status();
  std::shared_ptr<ExitedQueue> exited = WatchHelper(helper->pid, helper->streamWrite, helper->stderrCopied);

  // The stream's header is read as it comes, however long the helper takes
  // to write it; a helper that ends first ends the stream, and the open
  // fails.
  pcap::OpenResult r = pcap::Pcap::OpenOffline("", helper->streamRead);
  ::close(helper->streamRead);
  if (!r.err.ok()) {
    exited->close();
    return absl::UnavailableError(
        fmt::format("OpenOffline<{}> failed: {}", xnet::Quote(helperPath), Msg(r.err)));
  }
  if (const int link = r.pcap->Datalink(); !SupportedLinkType(link)) {
    r.pcap->Close();
    exited->close();
    return UnsupportedLinkType(fmt::format("the stream of capture helper {}", xnet::Quote(helperPath)), link,
                               "the helper must write LINUX_SLL, as \"tcpdump -y LINUX_SLL -i any\" does");
  }
  auto sniffer = std::make_unique<TcpConnectionSniffer>();
  sniffer->synResponseQueue = std::move(latency);
  sniffer->handle = std::make_shared<LibpcapTcpPacketGenerator>(std::move(r.pcap));
  sniffer->device = "helper";
  sniffer->handlerFactory = std::move(factory);
  applySettings(*sniffer, s);
  sniffer->bindings = dev.Binds;
  sniffer->exitedQueue = exited;
  return sniffer;
}

}  // namespace zq::agents::proto::tcp::sniffer
