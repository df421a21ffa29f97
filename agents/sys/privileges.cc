/*
 * Decides whether the process may capture packets from a privilege level and its effective user
 * id. At level 2 it also reads the effective capability mask from the status file, decoding the
 * hex text with DecodeHex.
 */
#include "agents/sys/privileges.h"
#include "agents/sys/text.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>


namespace zq::agents::sys {
namespace {

// Decodes an even-length hexadecimal text into bytes, high byte first.
bool DecodeHex(std::string_view hex, std::vector<unsigned char>* out) {
  // Empty or odd-length text is rejected: "000" fails, while "0000" gives two zero bytes.
  if (hex.empty() || hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned char hi = static_cast<unsigned char>(hex[i]);
    unsigned char lo = static_cast<unsigned char>(hex[i + 1]);
    if (!IsHexDigits(hex.substr(i, 2))) return false;
    auto val = [](unsigned char c) {
      // c | 0x20 lower-cases a letter, so 'A' and 'a' both give 10; IsHexDigits has already
      // rejected other characters.
      return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    };
    out->push_back(static_cast<unsigned char>(val(hi) << 4 | val(lo)));
  }
  return true;
}

}  // namespace

bool StatusHasNetRaw(std::string_view status) {
  for (std::string_view line : Split(status, "\n")) {
    // The 7 characters skipped below are this "CapEff:" prefix; the rest is trimmed before
    // decoding.
    if (!line.starts_with("CapEff:")) continue;
    std::vector<unsigned char> bytes;
    // An undecodable value moves on to the next CapEff line; the first one that decodes gives the
    // answer.
    if (!DecodeHex(TrimSpace(line.substr(7)), &bytes)) continue;
    // CAP_NET_RAW is bit 13: bit 0x20 of the second byte from the end.
    return bytes.size() >= 2 && (bytes[bytes.size() - 2] & 0x20) != 0;
  }
  return false;
}

bool HasPrivileges(int level, unsigned euid, const std::string& status_path) {
  // Level 0 or root needs no file; without root, any level other than 0 or 2 is refused.
  if (level == 0 || euid == 0) return true;
  if (level != 2) return false;
  std::ifstream in(status_path);
  // An unreadable status file counts as lacking the capability.
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return StatusHasNetRaw(text.str());
}

bool CurrentProcessHasPrivileges(int level) {
  return HasPrivileges(level, ::geteuid(), "/proc/" + std::to_string(::getpid()) + "/status");
}

}  // namespace zq::agents::sys
