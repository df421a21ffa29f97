#include "tools/zq-replay/event_json.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace zq::tools::replay {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t c = b(0);
  size_t n;
  uint32_t min, r;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Printable ASCII other than the quote and the backslash: copied as is.
bool plain(uint8_t c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Whether all eight bytes of `x` are plain: none from 0x80, none below
// 0x20, no quote and no backslash (the usual bit tricks: a byte below N
// borrows into its top bit when N is taken from every byte).
bool allPlain(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const auto zeroByte = [&](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below20 = (x - kOnes * 0x20) & ~x & kHigh;
  return ((x & kHigh) | below20 | zeroByte(x ^ (kOnes * '"')) | zeroByte(x ^ (kOnes * '\\'))) == 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes, most of any statement, go in one append.
    size_t run = i;
    for (uint64_t w; run + 8 <= s.size() && (std::memcpy(&w, s.data() + run, 8), allPlain(w));) run += 8;
    while (run < s.size() && plain(static_cast<uint8_t>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8Len(s, i);
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void AppendEventJson(std::string& out, const agents::proto::query::QueryEvent& e, bool withText) {
  using namespace std::string_view_literals;
  // Each key goes in with its separator as one literal: a line is a few
  // hundred bytes written for every event, and the appends are its cost.
  auto text = [&](std::string_view key, std::string_view v) {
    out.append(key);
    AppendJsonString(out, v);
  };
  // fmt::format_int writes into its own buffer: no format string to parse.
  auto number = [&](std::string_view key, auto v) {
    out.append(key);
    const fmt::format_int f(v);
    out.append(f.data(), f.size());
  };
  number("{\"ts\": "sv, e.Timestamp().time_since_epoch().count());
  text(", \"origin\": "sv, e.Origin());
  text(", \"conn_id\": "sv, e.ConnectionId());
  text(", \"user\": "sv, e.User());
  text(", \"db\": "sv, e.Database());
  text(", \"action\": "sv, e.Action());
  text(", \"verb\": "sv, e.Verb());
  text(", \"digest\": "sv, e.Digest());
  {
    constexpr std::string_view key = ", \"query_id\": \""sv;
    char buf[key.size() + 17];
    std::memcpy(buf, key.data(), key.size());
    uint64_t id = e.QueryID();
    for (size_t i = 0; i < 16; ++i, id >>= 4) buf[key.size() + 15 - i] = "0123456789abcdef"[id & 0xF];
    buf[key.size() + 16] = '"';
    out.append(buf, sizeof buf);
  }
  number(", \"duration_ns\": "sv, e.Duration().count());
  text(", \"error\": "sv, e.Error());
  number(", \"warnings\": "sv, e.Warnings());
  number(", \"affected_rows\": "sv, e.AffectedRows());
  out.append(e.DigestIsTruncated() ? ", \"truncated\": true, \"tags\": ["sv : ", \"truncated\": false, \"tags\": ["sv);
  bool first = true;
  for (const auto& t : e.Tags()) {
    out.append(first ? "["sv : ", ["sv);
    first = false;
    AppendJsonString(out, t.Name);
    out.append(", "sv);
    AppendJsonString(out, t.Value);
    out.push_back(']');
  }
  out.push_back(']');
  if (withText) text(", \"text\": "sv, e.Text());
  // Why a text is missing (withheld secret, rebuild off, payload too long).
  text(", \"text_empty_reason\": "sv, e.TextEmptyReason());
  out.push_back('}');
}

}  // namespace zq::tools::replay
