// URL: the parts of an absolute URL that proxy and request set-up need, as
// Go's net/url reads them (scheme lower-cased, user information decoded,
// host kept as written with its port).
//
// Contract: ParseURL never throws; its errors read
// `parse "<text>": <reason>` with any user information of the text shown as
// "secret", because proxy URLs carry passwords.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace zq::xnet::proxy {

struct URL {
  std::string scheme;    // lower case; empty for a relative reference
  bool hasUser = false;  // an "@" was present in the authority
  std::string user;
  bool hasPassword = false;
  std::string password;
  std::string host;      // "name", "name:port", "[v6]:port" as written
  std::string path;      // with its leading "/", undecoded
  std::string rawQuery;  // without the "?"
  std::string opaque;    // "scheme:opaque" forms (no "//")

  // Host without port and brackets.
  std::string Hostname() const;
  // The port text after the host, or "".
  std::string Port() const;
};

absl::StatusOr<URL> ParseURL(std::string_view text);

// The text with the user information of a URL ("user:password@") replaced by
// "secret@", for every place a proxy URL is printed. Texts without user
// information come back unchanged.
std::string RedactURL(std::string_view text);

}  // namespace zq::xnet::proxy
