// AWS Signature Version 4 for JSON-protocol requests (POST of a body to a
// path without query).
//
// Sign adds the headers "X-Amz-Date", "X-Amz-Security-Token" (with a
// session token) and "Authorization" to a request that already carries the
// headers to be signed ("Host", "Content-Type", "X-Amz-Target"). Every
// header of the request is signed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "xnet/http.h"

namespace zq::config::ssm {

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // "" for long-term keys
};

struct SigningScope {
  std::string region;
  std::string service;  // "ssm"
};

// REQUIRES: req.url parses, req.headers hold "Host".
void Sign(xnet::Request& req, const Credentials& creds, const SigningScope& scope,
          std::chrono::system_clock::time_point now);

// Pieces, for tests and for reading the result.
std::string HexSHA256(std::string_view data);
std::string AmzDate(std::chrono::system_clock::time_point t);  // 20261215T230501Z

}  // namespace zq::config::ssm
