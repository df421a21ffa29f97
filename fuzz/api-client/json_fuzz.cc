// Texts of captured queries reach the JSON encoder unchecked. Properties:
// encoding never throws, the output is valid JSON, and no raw "<", ">" or
// "&" survives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api-client/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zq::api_client::Query q;
  q.digest = text;
  q.tags[text].push_back(text);
  zq::api_client::QuerySample s;
  s.Text = text;
  s.User = text;
  for (const auto& j : {zq::api_client::ToJSON(q), zq::api_client::ToJSON(s)}) {
    auto out = zq::api_client::EncodeJSON(j);
    if (!out.ok()) std::abort();
    if (out->find_first_of("<>&") != std::string::npos) std::abort();
    if (!nlohmann::json::accept(*out)) std::abort();
  }
  return 0;
}
