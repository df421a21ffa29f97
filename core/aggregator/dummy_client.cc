/*
 * Provides a client that sends nothing: each Write appends its bytes to one process-wide string
 * and reports the whole size written with no error, so the buffer collects every frame for
 * inspection.
 */
#include "core/aggregator/client.h"

namespace zq::core::aggregator {

namespace {

class dummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  absl::Status Close() override { return absl::OkStatus(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::span<const uint8_t> bytes) override {
    std::string& buf = DummyBuffer();
    buf.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A newline ends each non-empty write that lacks one; an empty write adds nothing.
    if (!bytes.empty() && bytes.back() != '\n') buf.push_back('\n');
    return {static_cast<int64_t>(bytes.size()), absl::OkStatus()};
  }
};

}  // namespace

std::string& DummyBuffer() {
  static auto* buf = new std::string();  // never destroyed: tasks may outlive main
  return *buf;
}

std::unique_ptr<Client> DummyClient() { return std::make_unique<dummyClient>(); }

}  // namespace zq::core::aggregator
