// zq-digest: a test and diagnostic program for the digester. Reads JSON
// lines on standard input, each
//   {"text": "...", "flags": "0x...", "settings": {...}}
// and writes one line per input:
//   {"digest": "...", "verb": "...", "tags": [["name","value"], ...], "truncated": false}
// Settings absent from a line take the start values. A line that cannot be
// read, a line longer than 16 MiB (skipped to its end), a max_digest_length
// that is not a whole number from 1 to 2147483583, or a setting the
// digester refuses, yields {"error": "..."}.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/digest/mysql/custom_digest.h"
#include "core/digest/settings.h"

namespace digest = zq::core::digest;
using json = nlohmann::ordered_json;

namespace {

constexpr size_t kMaxLine = 16 << 20;

enum class LineRead { kLine, kTooLong, kEnd };

// One line of at most `max` bytes; the rest of a longer line is read and
// dropped, so memory stays bounded whatever the input.
LineRead readLine(std::istream& in, std::string* line, size_t max) {
  line->clear();
  std::streambuf* sb = in.rdbuf();
  bool any = false, tooLong = false;
  for (;;) {
    const int c = sb->sbumpc();
    if (c == EOF) return !any ? LineRead::kEnd : tooLong ? LineRead::kTooLong : LineRead::kLine;
    any = true;
    if (c == '\n') return tooLong ? LineRead::kTooLong : LineRead::kLine;
    if (line->size() < max) {
      line->push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
}

uint32_t parseFlags(const json& j) {
  if (j.is_number_unsigned()) return j.get<uint32_t>();
  if (j.is_string()) return static_cast<uint32_t>(std::stoul(j.get<std::string>(), nullptr, 0));
  return 0;
}

std::vector<std::string> strings(const json& j) {
  std::vector<std::string> out;
  for (const auto& e : j) out.push_back(e.get<std::string>());
  return out;
}

// Fills *out with one line's settings; returns an error text or empty.
std::string applySettings(const json& s, digest::Settings* out, digest::TagPolicySource* tags) {
  *out = digest::Settings{};
  tags->Clear();
  if (s.is_null()) return {};
  if (s.contains("max_digest_length")) {
    const json& m = s["max_digest_length"];
    if (!m.is_number_integer() || m.get<int64_t>() < 1 || m.get<int64_t>() > digest::kDefaultMaxDigestLength ||
        (m.is_number_unsigned() && m.get<uint64_t>() > uint64_t(digest::kDefaultMaxDigestLength))) {
      return "max_digest_length " + m.dump() + ": must be a whole number from 1 to " +
             std::to_string(digest::kDefaultMaxDigestLength);
    }
    out->SetMaxDigestLength(m.get<int64_t>());
  }
  if (s.contains("pfx_collapse")) out->SetPfxCollapse(strings(s["pfx_collapse"]));
  if (s.contains("stopwords")) out->SetStopwords(strings(s["stopwords"]));
  if (s.contains("protect_regexp")) {
    auto p = s["protect_regexp"].get<std::string>();
    if (!p.empty()) {
      if (auto err = out->SetPreserveLiteralRegexp(p)) return *err;
    }
  }
  if (s.contains("tag_delimiters")) {
    if (auto err = out->SetTagDelimiters(s["tag_delimiters"].get<std::string>())) return *err;
  }
  if (s.contains("triggers")) {
    const auto& t = s["triggers"];
    out->SetDigestFlagTriggers(digest::SqlDigestFlags(parseFlags(t.value("flags", json("0x0")))),
                               strings(t.value("texts", json::array())));
  }
  if (s.contains("deny")) tags->SetDenylisted(strings(s["deny"]));
  if (s.contains("allow")) tags->SetAllowlisted(strings(s["allow"]));
  return {};
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string buf;
  digest::Settings settings;
  digest::TagPolicySource tags;
  for (;;) {
    const LineRead got = readLine(std::cin, &line, kMaxLine);
    if (got == LineRead::kEnd) break;
    json out;
    if (got == LineRead::kTooLong) {
      out["error"] = "line longer than " + std::to_string(kMaxLine) + " bytes";
      std::cout << out.dump() << '\n';
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      const json in = json::parse(line);
      std::string err = applySettings(in.value("settings", json()), &settings, &tags);
      if (!err.empty()) {
        out["error"] = err;
      } else {
        buf = in.value("text", std::string());
        const auto flags = digest::SqlDigestFlags(parseFlags(in.value("flags", json("0x0"))));
        auto r = digest::mysql::CustomDigest(settings, std::span<char>(buf.data(), buf.size()), flags, nullptr, &tags);
        json tags = json::array();
        for (const auto& t : r.tags) tags.push_back(json::array({t.Name, t.Value}));
        out["digest"] = std::string(r.digest);
        out["verb"] = std::string(r.verb);
        out["tags"] = std::move(tags);
        out["truncated"] = r.truncated;
      }
    } catch (const std::exception& e) {
      out = json::object();
      out["error"] = e.what();
    }
    std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  }
  return 0;
}
