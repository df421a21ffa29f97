/*
 * Replays a capture on the calling thread: Replay reads frames through libpcap, decodes them as
 * TCP and keeps one Conn per client endpoint, each with its own reassembly state and a handler
 * from the factory. Bindings from ParseBindings become byte keys that decide the direction of each
 * segment. A Conn ends on FIN or RST, or at the end of the file, through closeConnection.
 */
#include "tools/zq-replay/offline_replay.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstring>
#include <memory>
#include <unordered_map>

#include "agents/proto/pcap/pkt/decode.h"
#include "agents/proto/tcp/sniffer/reassembly.h"

namespace zq::tools::replay {
namespace {

namespace pkt = agents::proto::pcap::pkt;
namespace sniffer = agents::proto::tcp::sniffer;

// Endpoint key: 16 address bytes (IPv4 in the first four, the rest zero)
// and the port; IPv4-mapped IPv6 addresses fold to IPv4.
struct Key {
  uint8_t addr[16] = {};
  uint16_t port = 0;
  bool operator==(const Key& o) const { return port == o.port && std::memcmp(addr, o.addr, 16) == 0; }
};

struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t a, b;
    std::memcpy(&a, k.addr, 8);
    std::memcpy(&b, k.addr + 8, 8);
    return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ULL ^ b ^ (uint64_t(k.port) << 48));
  }
};

Key makeKey(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint16_t port) {
  Key k;
  const uint32_t w[4] = {w0, w1, w2, w3};
  // Each 32-bit word gives four bytes, lowest first: w0 = 0x04030201 fills addr[0..3] with 01 02
  // 03 04.
  for (int i = 0; i < 16; ++i) k.addr[i] = static_cast<uint8_t>(w[i / 4] >> (8 * (i % 4)));
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Ten zero bytes then FF FF mark an IPv4-mapped address; moving its last four bytes to the front
  // makes it equal the plain IPv4 key.
  if (std::memcmp(k.addr, mapped, 12) == 0) {
    std::memmove(k.addr, k.addr + 12, 4);
    std::memset(k.addr + 4, 0, 12);
  }
  k.port = port;
  return k;
}

Key bindingKey(const Binding& b) {
  Key k;
  // An IPv4 binding fills only addr[0..3]; the other twelve bytes keep their zero default, the
  // layout makeKey gives IPv4 segments.
  std::memcpy(k.addr, b.addr.data(), b.addr.size());
  k.port = b.port;
  return k;
}

struct Conn {
  sniffer::ReassemblyState r;
  bool stopped = false;  // the decoder gave the connection up (encrypted)
};

void closeConnection(Conn& c) {
  // A connection the decoder gave up gets no final flush, but its handler is still cleared.
  if (!c.stopped) sniffer::pushFIN(c.r);
  if (c.r.handler) c.r.handler->OnClear();
  c.r.processingResponse = false;
}

}  // namespace

absl::Status ParseBindings(std::string_view text, std::vector<Binding>* out) {
  // Empty items, as in "a:1,,b:2" or after a trailing comma, are skipped; on an error, bindings
  // parsed before it stay in out.
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view one = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (one.empty()) continue;
    const size_t colon = one.rfind(':');
    if (colon == std::string_view::npos) return absl::InvalidArgumentError("binding without port: " + std::string(one));
    std::string host(one.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string portText(one.substr(colon + 1));
    char* end = nullptr;
    const unsigned long port = std::strtoul(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || port == 0 || port > 65535) {
      return absl::InvalidArgumentError("bad binding port: " + std::string(one));
    }
    Binding b;
    b.port = static_cast<uint16_t>(port);
    uint8_t buf[16];
    // IPv4 is tried first and stored as 4 bytes; anything else must parse as IPv6 and keeps all
    // 16.
    if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
      b.addr.assign(buf, buf + 4);
    } else if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
      b.addr.assign(buf, buf + 16);
    } else {
      return absl::InvalidArgumentError("bad binding address: " + std::string(one));
    }
    out->push_back(std::move(b));
  }
  return absl::OkStatus();
}

absl::Status Replay(const std::string& path, const std::vector<Binding>& bindings,
                    const sniffer::TcpConnectionHandlerFactory& factory, ReplayStats* stats) {
  char err[PCAP_ERRBUF_SIZE] = {};
  std::unique_ptr<pcap_t, void (*)(pcap_t*)> handle(pcap_open_offline(path.c_str(), err), pcap_close);
  if (!handle) return absl::NotFoundError(std::string("OpenOffline: ") + err);
  const int linkType = pcap_datalink(handle.get());

  std::vector<Key> serverKeys;
  for (const Binding& b : bindings) serverKeys.push_back(bindingKey(b));
  auto isServer = [&](const Key& k) {
    for (const Key& s : serverKeys) {
      if (s == k) return true;
    }
    return false;
  };

  std::unordered_map<Key, std::unique_ptr<Conn>, KeyHash> conns;
  pkt::TcpPacket p;  // reused for every frame, as the capture loop does
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  int rc;
  while ((rc = pcap_next_ex(handle.get(), &hdr, &data)) == 1) {
    ++stats->frames;
    // Frames that fail decoding are counted in frames but not in segments.
    if (pkt::NewPacketAllocless(*hdr, std::span<const uint8_t>(data, hdr->caplen), linkType, p) != pkt::kDecodeOk) {
      continue;
    }
    ++stats->segments;
    const Key dst = makeKey(p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3, p.Dest);
    // A segment headed for a binding is a request and its client is the source; otherwise the
    // client is the destination, so both directions meet under one key.
    p.IsRequest = isServer(dst);
    const Key client = p.IsRequest ? makeKey(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, p.Source) : dst;
    auto it = conns.find(client);
    // FIN or RST closes and drops the connection at once; the segment itself is not pushed.
    if (p.Has(pkt::kFlagFIN) || p.Has(pkt::kFlagRST)) {
      if (it != conns.end()) {
        closeConnection(*it->second);
        conns.erase(it);
      }
      continue;
    }
    const bool hasPayload = !p.Payload.empty();
    if (!hasPayload && !p.Has(pkt::kFlagSYN)) continue;  // pure acknowledgement
    if (it == conns.end()) {
      // A new entry starts only on a SYN or on request data, so a capture that begins
      // mid-connection is picked up at the client's next request, while response data with no
      // entry is dropped.
      if (!p.Has(pkt::kFlagSYN) && !(p.IsRequest && hasPayload)) continue;
      auto c = std::make_unique<Conn>();
      c->r.handler = factory();
      it = conns.emplace(client, std::move(c)).first;
      ++stats->connections;
    }
    Conn& c = *it->second;
    if (c.stopped) continue;
    // Once pushPacket reports done the buffers are emptied and later segments are skipped until
    // FIN, RST or the end of the file removes the entry.
    if (sniffer::pushPacket(c.r, p).done) {
      c.stopped = true;
      c.r.request.Empty();
      c.r.response.Empty();
    }
  }
  for (auto& [key, c] : conns) closeConnection(*c);
  conns.clear();
  // A read failure is reported only after the open connections are closed; any other ending code
  // of pcap_next_ex returns OK.
  if (rc == PCAP_ERROR) return absl::DataLossError(std::string("reading capture: ") + pcap_geterr(handle.get()));
  return absl::OkStatus();
}

}  // namespace zq::tools::replay
