// DigestQueue: uploads every newly seen query family (id and digest text)
// to the web API in batches.
//
// Contract:
// - QueueQueryDigest may be called from any task and never waits: a family
//   already uploaded (or queued) answers kNotQueued, a full queue answers
//   kQueueFull and the family is not remembered, so its next event offers
//   it again.
// - The sender task ("SendDigestsToAPI") ticks on the given queue: each
//   tick moves what was offered into a pending list of at most queueSize
//   records and sends at most one batch. The batch size starts at 64,
//   doubles after three full batches in a row while the backlog exceeds it,
//   and halves on each failure (never below 1). A failure with more than
//   half the pending room used drops and forgets everything pending.
// - Close() closes the offer queue: on its next tick the sender sends all
//   that is pending in one upload and ends. A closed tick queue ends the
//   sender at once, sending nothing more. Join() waits for the end.
// - A slots value of 0 is a programming fault ("invalid list capacity").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/proto/utils/u64lru/lru.h"
#include "api-client/client.h"
#include "core/sync/chan.h"
#include "core/sync/task.h"
#include "core/varadede/ticker.h"

namespace zq::agents::queries {

enum QueueStatus : uint8_t {
  kQueued = 1,
  kNotQueued = 2,  // invalid, or already known
  kQueueFull = 3,
};

inline constexpr size_t kStartBatchSize = 64;
inline constexpr int kFullBatchesToGrow = 3;

// The bulk upload of query records (the API client's query service).
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::CallResult BulkCreate(const std::vector<api_client::Query>& queries) = 0;
};

// The API client's query service as an ApiClient.
class QueriesApi final : public ApiClient {
 public:
  explicit QueriesApi(std::shared_ptr<api_client::Client> client) : client_(std::move(client)) {}
  api_client::CallResult BulkCreate(const std::vector<api_client::Query>& queries) override {
    return client_->Queries.BulkCreate(queries);
  }

 private:
  std::shared_ptr<api_client::Client> client_;
};

class DigestQueue {
 public:
  using TickChan = core::varadede::TickChan;
  using Tags = std::map<std::string, std::vector<std::string>>;

  DigestQueue(size_t queueSize, uint32_t slots, int obfuscation, std::shared_ptr<ApiClient> apiClient,
              std::shared_ptr<TickChan> tick, std::function<void()> quitFunc,
              checkin::Table& table = checkin::Default());
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // The digest is copied only when the family is queued: the sampling
  // task offers every statement's digest, and nearly all are known.
  QueueStatus QueueQueryDigest(uint64_t id, uint32_t created, std::string type, std::string_view digest, Tags tags);

  // A batch of statements' families under one lock: answers[i] is what
  // QueueQueryDigest(offers[i].id, 0, "", offers[i].digest, {}) would have
  // answered, the offers taken in order. The sampling task offers each
  // batch it takes, and a lock per statement was a fifth of its cost.
  struct Offer {
    uint64_t id = 0;
    std::string_view digest;
  };
  void QueueQueryDigests(std::span<const Offer> offers, std::span<QueueStatus> answers);
  void Close();
  void Join();

  // Whether the id is remembered as uploaded or queued (for tests).
  bool Known(uint64_t id);

 private:
  struct Shared {
    Shared(size_t queueSize, uint32_t slots) : queue(queueSize), dict(slots) {}
    core::sync::Chan<api_client::Query> queue;
    std::mutex dictMux;
    proto::utils::u64lru::Lru dict;  // guarded by dictMux
  };

  // QueueQueryDigest with dictMux held.
  QueueStatus OfferLocked(uint64_t id, uint32_t created, std::string&& type, std::string_view digest, Tags&& tags);

  static void Send(std::shared_ptr<Shared> shared, size_t queueSize, int obfuscation,
                   std::shared_ptr<ApiClient> api, std::shared_ptr<TickChan> tick, std::function<void()> quitFunc,
                   std::shared_ptr<checkin::State> state);

  std::shared_ptr<Shared> shared_;
  core::sync::Task task_;
};

std::shared_ptr<DigestQueue> NewDigestQueue(size_t queueSize, uint32_t slots, int obfuscation,
                                            std::shared_ptr<ApiClient> apiClient,
                                            std::shared_ptr<DigestQueue::TickChan> tick,
                                            std::function<void()> quitFunc = {});

// One upload; an empty batch is a success without a call.
bool flushQueries(ApiClient& api, const std::vector<api_client::Query>& batch);

}  // namespace zq::agents::queries
