/*
 * Signs a request with AWS Signature Version 4. Sign merges the request's headers under lower-case
 * names and builds the canonical request from five parts: the method, the percent-encoded path, an
 * empty query, the sorted headers and the SHA-256 of the body. It hashes that into the string to
 * sign and derives the signing key by chaining HMAC-SHA256 over the date, region, service and
 * "aws4_request". It then appends the Authorization header.
 */
#include "config/ssm/sigv4.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "xnet/proxy/url.h"

namespace zq::config::ssm {
namespace {

// Writes two lowercase hex digits per byte, high nibble first, so the byte 0xAB gives "ab".
std::string Hex(const unsigned char* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Returns the raw digest bytes rather than hex, so the result can serve as the key of the next
// HMAC in the chain.
std::string HMAC256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Trimmed, with inner runs of blanks as one blank.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // The space flag is set only once there is output, so leading blanks are dropped and
      // trailing blanks are never written: "  a \t b  " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Each path segment percent-encoded once (unreserved characters kept).
std::string CanonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // Unreserved characters and '/' are kept, so segment boundaries survive. Every other byte,
    // including each byte of a multi-byte UTF-8 character, becomes %XX in upper-case hex, so a
    // space becomes %20.
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", u);
      out += buf;
    }
  }
  return out;
}

}  // namespace

std::string HexSHA256(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return Hex(d, sizeof d);
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC fields, so the stamp does not depend on the local time zone.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

void Sign(xnet::Request& req, const Credentials& creds, const SigningScope& scope,
          std::chrono::system_clock::time_point now) {
  const std::string amzDate = AmzDate(now);
  // The first eight characters of the stamp are its YYYYMMDD date, which scopes both the
  // credential and the first HMAC.
  const std::string date = amzDate.substr(0, 8);
  req.headers.emplace_back("X-Amz-Date", amzDate);
  // Both headers are added before the canonical headers are built, so they are signed along with
  // the rest.
  if (!creds.sessionToken.empty()) req.headers.emplace_back("X-Amz-Security-Token", creds.sessionToken);

  std::map<std::string, std::string> headers;  // lower-case name -> value
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Names that differ only in case share one slot, and their values are joined with commas in
    // request order. std::map also yields the names sorted, which the canonical form needs.
    auto& slot = headers[lower];
    slot = slot.empty() ? CanonicalValue(value) : slot + "," + CanonicalValue(value);
  }
  std::string canonicalHeaders, signedHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
  }
  auto url = xnet::proxy::ParseURL(req.url);
  const std::string path = url.ok() ? url->path : "/";
  // The query line is empty because these requests carry no query. An unset body is hashed as the
  // empty string.
  const std::string canonical = req.method + "\n" + CanonicalPath(path) + "\n" + "" + "\n" + canonicalHeaders + "\n" +
                                signedHeaders + "\n" + HexSHA256(req.body.value_or(""));
  const std::string credentialScope = date + "/" + scope.region + "/" + scope.service + "/aws4_request";
  const std::string toSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + credentialScope + "\n" + HexSHA256(canonical);
  // The derivation starts from "AWS4" plus the secret. Each later step uses the previous raw
  // digest as its key.
  std::string key = HMAC256("AWS4" + creds.secretAccessKey, date);
  key = HMAC256(key, scope.region);
  key = HMAC256(key, scope.service);
  key = HMAC256(key, "aws4_request");
  const std::string sig = HMAC256(key, toSign);
  req.headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.accessKeyId + "/" +
                                                credentialScope + ", SignedHeaders=" + signedHeaders +
                                                ", Signature=" +
                                                Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
}

}  // namespace zq::config::ssm
