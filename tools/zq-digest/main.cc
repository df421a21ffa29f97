// zq-digest: a test and diagnostic program for the digester. Reads JSON
// lines on standard input, each
//   {"text": "...", "flags": "0x...", "settings": {...}}
// and writes one line per input:
//   {"digest": "...", "verb": "...", "tags": [["name","value"], ...], "truncated": false}
// Settings absent from a line take the start values. A line that cannot be
// read, a line longer than 16 MiB (skipped to its end), a max_digest_length
// that is not a whole number from 1 to 2147483583, or a setting the
// digester refuses, yields {"error": "..."}.
//
// With --shape-check it reads the same lines and checks instead that the
// shape of a text decides its digest wherever the shape rules say it does
// (the decoder hands out a remembered shape's digest without digesting):
// each accepted text is digested again with its digit runs replaced by
// others of other lengths (seeded, so runs repeat), every variant of the
// same shape must give the same digest, verb, tags and truncation. It
// prints the texts that differ and a count, and exits 1 when any did.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/mysql/custom_digest.h"
#include "core/digest/settings.h"
#include "core/digest/shape_key.h"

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

// The digest of text as one output line's members.
json digestLine(const digest::Settings& settings, std::string text, digest::SqlDigestFlags flags,
                const digest::TagPolicySource& tags) {
  auto r = digest::mysql::CustomDigest(settings, std::span<char>(text.data(), text.size()), flags, nullptr, &tags);
  json out;
  json tagList = json::array();
  for (const auto& t : r.tags) tagList.push_back(json::array({t.Name, t.Value}));
  out["digest"] = std::string(r.digest);
  out["verb"] = std::string(r.verb);
  out["tags"] = std::move(tagList);
  out["truncated"] = r.truncated;
  return out;
}

// text with every digit run replaced by a random one: one digit, a few,
// a long run, or one with a leading zero.
std::string otherDigits(const std::string& text, std::mt19937_64& rng) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      out.push_back(text[i++]);
      continue;
    }
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    const uint64_t kind = rng() % 4;
    const size_t n = kind == 0 ? 1 : kind == 1 ? 1 + rng() % 4 : kind == 2 ? 10 + rng() % 15 : 2 + rng() % 6;
    for (size_t k = 0; k < n; ++k) out.push_back(char('0' + (kind == 3 && k == 0 ? 0 : rng() % 10)));
  }
  return out;
}

bool sameShape(const digest::ShapeKey& a, const digest::ShapeKey& b) {
  return a.len == b.len && a.hash == b.hash && std::string_view(a.text, a.len) == std::string_view(b.text, b.len);
}

int shapeCheck() {
  constexpr int kVariants = 8;
  constexpr size_t kShownAtMost = 20;
  std::mt19937_64 rng(20261218);
  std::string line;
  digest::Settings settings;
  digest::TagPolicySource tags;
  size_t lines = 0, accepted = 0, variants = 0, differing = 0;
  for (;;) {
    const LineRead got = readLine(std::cin, &line, kMaxLine);
    if (got == LineRead::kEnd) break;
    if (got == LineRead::kTooLong || line.find_first_not_of(" \t\r") == std::string::npos) continue;
    json in;
    try {
      in = json::parse(line);
    } catch (const std::exception&) {
      continue;
    }
    if (!applySettings(in.value("settings", json()), &settings, &tags).empty()) continue;
    ++lines;
    const std::string text = in.value("text", std::string());
    const auto flags = digest::SqlDigestFlags(parseFlags(in.value("flags", json("0x0"))));
    digest::ShapeKey key, other;
    if (!digest::ShapeDecides(settings) || !digest::ShapeDecides(flags) || !digest::MakeShapeKey(text, &key)) continue;
    ++accepted;
    const json want = digestLine(settings, text, flags, tags);
    for (int k = 0; k < kVariants; ++k) {
      const std::string v = otherDigits(text, rng);
      if (!digest::MakeShapeKey(v, &other) || !sameShape(key, other)) continue;
      ++variants;
      const json got = digestLine(settings, v, flags, tags);
      if (got == want) continue;
      if (++differing <= kShownAtMost) {
        std::cout << "differs: " << line << "\n  variant " << json(v).dump() << "\n  digest  " << want.dump()
                  << "\n  variant's " << got.dump() << '\n';
      }
    }
  }
  std::cout << lines << " lines, " << accepted << " with a shape that decides, " << variants << " variants, "
            << differing << " differing\n";
  return differing == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc == 2 && std::string_view(argv[1]) == "--shape-check") return shapeCheck();
  if (argc != 1) {
    std::cerr << "usage: zq-digest [--shape-check] < lines\n";
    return 2;
  }
  std::string line;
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
        const auto flags = digest::SqlDigestFlags(parseFlags(in.value("flags", json("0x0"))));
        out = digestLine(settings, in.value("text", std::string()), flags, tags);
      }
    } catch (const std::exception& e) {
      out = json::object();
      out["error"] = e.what();
    }
    std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  }
  return 0;
}
