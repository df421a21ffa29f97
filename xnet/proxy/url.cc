#include "xnet/proxy/url.h"

#include <cctype>

namespace zq::xnet::proxy {
namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view in, std::string* out, std::string* bad) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size() || Unhex(in[i + 1]) < 0 || Unhex(in[i + 2]) < 0) {
      *bad = std::string(in.substr(i, 3));
      return false;
    }
    out->push_back(static_cast<char>(Unhex(in[i + 1]) << 4 | Unhex(in[i + 2])));
    i += 2;
  }
  return true;
}

absl::Status Fail(std::string_view text, std::string_view why) {
  return absl::InvalidArgumentError("parse \"" + RedactURL(text) + "\": " + std::string(why));
}

bool ValidPort(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos || colon < end) return "";
  }
  return std::string(h.substr(colon + 1));
}

std::string RedactURL(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  size_t start = sep + 3;
  size_t end = text.find_first_of("/?#", start);
  std::string_view auth = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + "secret" + std::string(text.substr(start + at));
}

absl::StatusOr<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Fail(text, "net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme: a letter, then letters, digits, "+", "-", "."; ends at ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return Fail(text, "missing protocol scheme");
      for (size_t k = 0; k < i; ++k) u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(rest[k]))));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail(text, "first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auth = auth.substr(at + 1);
      u.hasUser = true;
      std::string bad;
      size_t colon = info.find(':');
      if (!Unescape(info.substr(0, colon), &u.user, &bad)) return Fail(text, "invalid URL escape \"" + bad + "\"");
      if (colon != std::string_view::npos) {
        u.hasPassword = true;
        if (!Unescape(info.substr(colon + 1), &u.password, &bad)) {
          return Fail(text, "invalid URL escape \"" + bad + "\"");
        }
      }
    }
    std::string_view port;
    if (auth.starts_with("[")) {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return Fail(text, "missing ']' in host");
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return Fail(text, "invalid port \"" + std::string(after) + "\" after host");
        port = after.substr(1);
        if (!ValidPort(port)) return Fail(text, "invalid port \"" + std::string(after) + "\" after host");
      }
    } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
      port = auth.substr(colon + 1);
      if (!ValidPort(port)) {
        return Fail(text, "invalid port \"" + std::string(auth.substr(colon)) + "\" after host");
      }
    }
    u.host = std::string(auth);
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace zq::xnet::proxy
