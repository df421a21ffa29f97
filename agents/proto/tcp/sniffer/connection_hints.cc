#include "agents/proto/tcp/sniffer/connection_hints.h"

#include <memory>
#include <vector>

#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "core/sync/task.h"
#include "core/uptime/uptime.h"
#include "log/log.h"
#include "xnet/addr.h"

namespace zq::agents::proto::tcp::sniffer {
namespace {

void dropImportant(TcpConnectionSniffer& s, tcpConnectionKey key) {
  if (!s.importantConninfos) return;
  s.importantConninfos->erase(key);
  if (s.importantConninfos->empty()) s.importantConninfos.reset();
}

void markImportant(TcpConnectionSniffer& s, tcpConnectionKey key, bool deliver) {
  if (!s.importantConninfos) s.importantConninfos.emplace();
  (*s.importantConninfos)[key] = deliver;
}

// Events of a hint, sent once the capture lock is released: the event
// queue may be full, and the capture must not wait for it under the lock.
struct HintEvents {
  std::shared_ptr<ConnectionEventQueue> queue;
  std::vector<ConnectionState> events;
  void Add(const TcpConnectionSniffer& s, ConnectionState e) {
    if (!s.ConnectionEvent) return;
    queue = s.ConnectionEvent;
    events.push_back(e);
  }
  void Send() {
    for (ConnectionState e : events) queue->send(e);
  }
};

// Connections made from a hint that never saw traffic and still hold
// their hint, older than the lifetime: disposed of under the lock (their
// handlers never decoded anything, and closing a worker never waits).
void sweepHinted(TcpConnectionSniffer& s, uint32_t now, HintEvents& out) {
  if (now <= kHintedConnectionLifetime || s.lastHintSweepTs >= now - kHintSweepInterval) return;
  s.lastHintSweepTs = now;
  std::vector<tcpConnectionKey> stale;
  for (const auto& [key, conn] : s.connections) {
    if (conn->hintedTs() != 0 && conn->hintedTs() < now - kHintedConnectionLifetime && conn->conninfo().Pending() &&
        conn->handler()) {
      stale.push_back(key);
    }
  }
  for (tcpConnectionKey key : stale) {
    auto it = s.connections.find(key);
    std::shared_ptr<tcpConnection> conn = it->second;
    s.retire(it);
    if (s.idleConnByUsage->Contains(conn->usageListNode())) s.idleConnByUsage->Remove(conn->usageListNode());
    dropImportant(s, key);
    s.close(conn);
    out.Add(s, ConnectionState::kHintedDisposed);
  }
}

void addFromHint(TcpConnectionSniffer& s, tcpConnectionKey key, bool ipv6, const std::string& endpoint,
                 const stream::ConnectionNotePtr& note, uint32_t now, HintEvents& out) {
  sweepHinted(s, now, out);
  if (s.idleConnByUsage->Cap() - s.idleConnByUsage->Len() < 2) {
    log::Debugln("MetricAgentConninfoHint unknown connection and LRU full:", endpoint);
    return;
  }
  if (ipv6 && !s.supportIPv6) {
    log::Debugln("MetricAgentConninfoHint discarded IPv6 connection:", endpoint);
    return;
  }
  auto conn = std::make_shared<tcpConnection>(key);
  conn->setHandler(s.handlerFactory());
  conn->conninfo().Store(note);
  conn->setUsageListNode(s.idleConnByUsage->PushBack(key));
  // Made from a hint alone: the first to go when room is needed.
  s.idleConnByUsage->MoveToFront(conn->usageListNode());
  conn->setHintedTs(now);
  s.connections.emplace(key, conn);
  if (s.syncMode == CapSyncMode::kAsync && s.asyncModeStarter) s.asyncModeStarter(conn, s);
  out.Add(s, ConnectionState::kOpenedByHint);
  log::Debugln("MetricAgentConninfoHint added unknown connection:", endpoint);
}

// A worker's hint goes through its queue, behind the segments already
// queued; a full queue (never waited for under the lock) or a connection on
// the capture task gets it as its pending hint at once.
void storeHint(tcpConnection& conn, const stream::ConnectionNotePtr& note) {
  if (conn.syncStatus() == SyncStatus::kWorker && conn.trySendToWorker(WorkerItem(note))) return;
  conn.conninfo().Store(note);
}

// False when no sniffer took the hint (several sniffers, none tracks it).
bool hintLocked(CaptureGroup& group, tcpConnectionKey key, bool ipv6, const std::string& endpoint,
                const stream::ConnectionNotePtr& note, bool urgent, uint32_t now, HintEvents& out) {
  const size_t n = group.registry().size();
  for (auto& [name, s] : group.registry()) {
    if (!s->handlerFactory || !s->idleConnByUsage) continue;  // its loop has ended
    auto it = s->connections.find(key);
    if (it != s->connections.end()) {
      tcpConnection& conn = *it->second;
      if (conn.handler()) storeHint(conn, note);
      if (conn.hintedTs() != 0) conn.setHintedTs(now);
      if (s->syncMode == CapSyncMode::kSync && urgent) markImportant(*s, key, true);
      return true;
    }
    if (n == 1) {
      addFromHint(*s, key, ipv6, endpoint, note, now, out);
      return true;
    }
  }
  return false;
}

}  // namespace

std::pair<tcpConnectionKey, bool> getTcpConnectionKey(const std::string& text) {
  std::optional<xnet::IPPort> a = xnet::getIPandPort(text, false);
  if (!a) {
    log::Println("Could not resolve:", text);
    return {0, false};
  }
  return {KeyOfAddr(*a), a->ip.len == 16};
}

bool scheduleNuke(CaptureGroup& group, tcpConnectionKey key) {
  bool found = false;
  {
    std::lock_guard<std::mutex> l(group.lock());
    for (auto& [name, s] : group.registry()) {
      // A sniffer whose loop has ended is closing its connections itself.
      if (s->syncMode != CapSyncMode::kSync || !s->handlerFactory) continue;
      auto it = s->connections.find(key);
      if (it == s->connections.end() || !it->second->handler()) continue;
      markImportant(*s, key, false);
      found = true;
      break;
    }
  }
  if (found) {
    log::Println("Nuke scheduled for conn key", key);
  } else {
    log::Println("Could not schedule a nuke for conn key", key);
  }
  return found;
}

uint64_t NukeConnection(const std::shared_ptr<CaptureGroup>& group, const std::string& endpoint) {
  const tcpConnectionKey key = getTcpConnectionKey(endpoint).first;
  if (key == 0) return 0;
  core::sync::StartTask("NukeConnection", [group, key] { scheduleNuke(*group, key); });
  return key;
}

void HintConnection(CaptureGroup& group, const std::string& endpoint, stream::ConnectionNotePtr note, bool urgent) {
  HintConnectionAt(group, endpoint, std::move(note), urgent, core::uptime::GetUptimeSeconds());
}

void HintConnectionAt(CaptureGroup& group, const std::string& endpoint, stream::ConnectionNotePtr note, bool urgent,
                      uint32_t now) {
  const auto [key, ipv6] = getTcpConnectionKey(endpoint);
  if (key == 0) return;

  HintEvents events;
  {
    std::lock_guard<std::mutex> lock(group.lock());
    if (!hintLocked(group, key, ipv6, endpoint, note, urgent, now, events)) {
      log::Debugln("MetricAgentConninfoHint unknown connection and", group.registry().size(), "sniffers:",
                   endpoint);
    }
  }
  events.Send();
}

stream::ConnectionHints CaptureConnectionHints(std::shared_ptr<CaptureGroup> group) {
  return stream::ConnectionHints{
      [group](const std::string& endpoint, stream::ConnectionNotePtr note, bool urgent) {
        HintConnection(*group, endpoint, std::move(note), urgent);
      },
      [group](const std::string& endpoint) { return NukeConnection(group, endpoint); }};
}

void deliverImportantConninfos(TcpConnectionSniffer& s, std::unique_lock<std::mutex>& lock,
                               tcpConnectionKey current) {
  if (!s.importantConninfos) return;
  // Taken as a whole: requests that arrive while a disposal below has the
  // lock released wait for the next segment.
  std::unordered_map<tcpConnectionKey, bool> pending = std::move(*s.importantConninfos);
  s.importantConninfos.reset();
  for (const auto& [key, deliver] : pending) {
    auto it = s.connections.find(key);
    if (it == s.connections.end()) {
      if (!deliver) log::Println("Unable to nuke conn with key", key, "- not found");
      continue;
    }
    std::shared_ptr<tcpConnection> conn = it->second;
    if (deliver) {
      if (stream::ConnectionNotePtr note = conn->conninfo().Take()) {
        if (conn->handler()) note->DeliverTo(*conn->handler());
      }
      s.idleConnByUsage->MoveToBack(conn->usageListNode());
      continue;
    }
    if (key == current) {
      log::Println("Unable to nuke conn with key", key, "- active");
      continue;
    }
    log::Println("Nuking conn key", key);
    if (s.idleConnByUsage->Contains(conn->usageListNode())) s.idleConnByUsage->Remove(conn->usageListNode());
    s.disposeConnection(lock, key, false, true);
  }
}

}  // namespace zq::agents::proto::tcp::sniffer
