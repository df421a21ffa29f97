/*
 * Checks the size of a whole packet, and for a few commands a byte or two of it, against what each
 * administrative command takes. If WholePacketLen gives no length, it returns false and leaves the
 * packet unread. Otherwise the packet is consumed whether or not it matched.
 */
#include "agents/proto/mysql/session/admin_commands.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "agents/proto/mysql/codec/capabilities.h"
#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/query_id.h"
#include "agents/proto/mysql/codec/str2hex.h"
#include "agents/proto/mysql/debug.h"

namespace zq::agents::proto::mysql {

bool isAdminCommand(MySQLProtocolCommand c, tcp::stream::TcpReader& r) {
  auto len = WholePacketLen(r);
  if (!len) return false;
  const uint32_t n = *len;
  // The buffer is zeroed, so a payload shorter than 7 bytes reads as zeros beyond its end; b[0] is
  // the command byte.
  uint8_t p[kPacketHeaderLen + 7] = {};
  r.Peek(std::span(p, kPacketHeaderLen + std::min<uint32_t>(n, 7)));
  const uint8_t* b = p + kPacketHeaderLen;
  bool ok = false;
  using C = MySQLProtocolCommand;
  switch (c) {
    case C::kFieldList: {
      // b[1] nonzero: the table name has at least one byte.
      if (n > 2 && b[1] != 0) {
        // A zero byte somewhere from the third byte on: the table name's end.
        TcpReader t = r;
        t.Seek(kPacketHeaderLen + 2, tcp::stream::kSeekCurrent);
        uint32_t skipped = t.SkipBytes(0);
        // The name's end must lie inside this packet: a count past n - 2 would reach into the
        // packet after it.
        ok = skipped > 0 && skipped <= n - 2;
      }
      break;
    }
    case C::kRefresh: ok = n == 2; break;
    case C::kShutdown: ok = n == 1 || (n == 2 && (b[1] == 0x00 || b[1] == 0x10)); break;
    case C::kStatistics:
    case C::kProcessInfo:
    case C::kDebug:
    case C::kPing:
    case C::kDaemon:
    case C::kResetConnection: ok = n == 1; break;
    case C::kProcessKill:
    // The command byte plus a 4-byte id.
    case C::kStmtReset: ok = n == 5; break;
    // b[5] and b[6] are the two flag bytes after the 4-byte binlog position.
    case C::kBinlogDump: ok = n >= 12 && b[5] <= 1 && b[6] == 0; break;
    case C::kRegisterSlave: ok = n > 20; break;
    case C::kSetOption: ok = n == 3; break;
    // The command byte, a 4-byte statement id and a 4-byte row count.
    case C::kStmtFetch: ok = n == 9; break;
    case C::kBinlogDumpGtid: ok = n >= 20; break;
    default: ok = false; break;
  }
  SkipPacket(r);
  return ok;
}

}  // namespace zq::agents::proto::mysql
