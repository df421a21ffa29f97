// ApiStandinTest: the fixture of the tests whose API client talks HTTPS to
// the web API stand-in on loopback; PointApiClientAt, its set-up, for the
// tests that make a stand-in of their own (in a scope, or one per suite).
//
// Contract:
// - PointApiClientAt(api, path): makes the process trust the test CA,
//   checks that the stand-in started, sets up the network options with no
//   proxy and points the API client at the stand-in's URL followed by path.
//   Called in ASSERT_NO_FATAL_FAILURE.
// - SetUp makes the process trust the test CA, checks that the stand-in
//   started, sets up the network options with no proxy and points the API
//   client at the stand-in. A test's own SetUp calls it first, in
//   ASSERT_NO_FATAL_FAILURE.
// - Bodies(pathPart): the JSON bodies of the requests the stand-in recorded
//   whose path holds pathPart, oldest first.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api-client/client.h"
#include "tests/netpeers/standin.h"
#include "xnet/netsetup.h"

namespace zq::tests::apistandin {

inline void PointApiClientAt(const netpeers::ApiStandin& api, const std::string& path = "") {
  setenv("SSL_CERT_FILE", netpeers::GetTestCA().caFile.c_str(), 1);
  ASSERT_TRUE(api.ok());
  ASSERT_TRUE(xnet::NetSetup("", false, false).ok());
  api_client::SetBaseURL(api.url() + path);
}

class ApiStandinTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(PointApiClientAt(api_)); }

  std::vector<nlohmann::json> Bodies(const std::string& pathPart) {
    std::vector<nlohmann::json> out;
    for (const netpeers::Recorded& r : api_.Requests()) {
      if (r.path.find(pathPart) != std::string::npos) out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }

  netpeers::ApiStandin api_;
};

}  // namespace zq::tests::apistandin
