// Frame builder and classic pcap file writer for table tests: TCP segments
// wrapped in IPv4 or IPv6, then in null/loopback, Ethernet (any VLAN tags)
// or Linux cooked framing, written to a pcap file or kept in memory.
//
// Builders produce well-formed headers by default; every field a test may
// want to break is a plain member it can overwrite.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zq::tests::pcapwriter {

using Bytes = std::vector<uint8_t>;

struct Tcp {
  uint16_t sport = 51000;
  uint16_t dport = 3306;
  uint32_t seq = 1000;
  uint32_t ack = 5000;
  uint16_t flags = 0x018;  // PSH|ACK
  Bytes options;           // padded to whole words
  Bytes payload;
  int dataOffsetWords = -1;  // header length field; -1: computed
};

struct IPv4 {
  std::array<uint8_t, 4> src{10, 1, 2, 3};
  std::array<uint8_t, 4> dst{10, 9, 8, 7};
  uint8_t version = 4;
  uint8_t protocol = 6;
  Bytes options;              // padded to whole words
  int ihlWords = -1;          // -1: computed
  int totalLength = -1;       // -1: computed
};

struct IPv6 {
  std::array<uint8_t, 16> src{};  // :: by default
  std::array<uint8_t, 16> dst{};
  uint8_t version = 6;
  uint8_t nextHeader = 6;
  int payloadLength = -1;  // -1: computed
};

Bytes BuildTcp(const Tcp& t);
Bytes BuildIPv4(const IPv4& ip, const Bytes& tcp);
Bytes BuildIPv6(const IPv6& ip, const Bytes& tcp);

// Ethernet: destination and source MAC, each tag as (TPID, TCI), then the
// type and the network packet.
Bytes Ethernet(uint16_t etherType, const Bytes& net, const std::vector<uint16_t>& tagTpids = {});
// Linux cooked capture (SLL v1): 16-byte header whose protocol is `proto`,
// after `tagTpids` 4-byte tags inserted before the protocol field.
Bytes Sll(uint16_t proto, const Bytes& net, const std::vector<uint16_t>& tagTpids = {});
// Null/loopback: a little-endian 4-byte address family.
Bytes Null(uint32_t family, const Bytes& net);

std::array<uint8_t, 16> V6(const std::string& text);

struct Record {
  uint32_t sec;
  uint32_t usec;
  Bytes frame;       // the captured bytes
  uint32_t wireLen;  // original length
};

// A classic pcap file (microsecond time stamps, little-endian).
class PcapFile {
 public:
  explicit PcapFile(uint32_t linkType, uint32_t snaplen = 262144)
      : linkType_(linkType), snaplen_(snaplen) {}

  // Adds a frame captured whole.
  void Add(const Bytes& frame, uint32_t sec = 1, uint32_t usec = 0);
  // Adds a record as given (cut frames, odd lengths).
  void AddRecord(const Record& r);

  Bytes Serialize() const;
  // Writes the file; false on failure.
  bool WriteTo(const std::string& path) const;

 private:
  uint32_t linkType_;
  uint32_t snaplen_;
  std::vector<Record> records_;
};

}  // namespace zq::tests::pcapwriter
