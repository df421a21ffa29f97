/*
 * Offers enter under dictMux: the Lru dict remembers every id queued or uploaded, and a bounded
 * Chan carries each new record to the sender task that the constructor starts. Send wakes on each
 * tick, drains the channel into a pending deque of at most queueSize records, and uploads one
 * batch per tick through flushQueries. It adapts the batch size to how uploads go. Shared is held
 * both by the queue object and by the task's lambda, so the channel and dict live as long as
 * either does.
 */
#include "agents/queries/digest_queue.h"

#include <fmt/format.h>

#include <deque>

#include "log/log.h"

namespace zq::agents::queries {

using api_client::Query;

DigestQueue::DigestQueue(size_t queueSize, uint32_t slots, int obfuscation, std::shared_ptr<ApiClient> apiClient,
                         std::shared_ptr<TickChan> tick, std::function<void()> quitFunc, checkin::Table& table)
    : shared_(std::make_shared<Shared>(queueSize, slots)) {
  // The check-in state is registered before the task starts and is then moved into it, so Send
  // reports through it from its first tick.
  auto state = table.StartWithTimeout("SendDigestsToAPI", std::chrono::nanoseconds(0));
  task_ = core::sync::StartTask("SendDigestsToAPI", [shared = shared_, queueSize, obfuscation,
                                                     api = std::move(apiClient), tick = std::move(tick),
                                                     quit = std::move(quitFunc), state]() mutable {
    Send(std::move(shared), queueSize, obfuscation, std::move(api), std::move(tick), std::move(quit),
         std::move(state));
  });
}

std::shared_ptr<DigestQueue> NewDigestQueue(size_t queueSize, uint32_t slots, int obfuscation,
                                            std::shared_ptr<ApiClient> apiClient,
                                            std::shared_ptr<DigestQueue::TickChan> tick,
                                            std::function<void()> quitFunc) {
  return std::make_shared<DigestQueue>(queueSize, slots, obfuscation, std::move(apiClient), std::move(tick),
                                       std::move(quitFunc));
}

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, uint32_t created, std::string type, std::string_view digest,
                                          Tags tags) {
  // Rejected before the lock is taken; such offers never touch the dict or the channel.
  if (id == 0 || digest.empty()) return kNotQueued;
  std::lock_guard<std::mutex> lock(shared_->dictMux);
  return OfferLocked(id, created, std::move(type), digest, std::move(tags));
}

void DigestQueue::QueueQueryDigests(std::span<const Offer> offers, std::span<QueueStatus> answers) {
  std::lock_guard<std::mutex> lock(shared_->dictMux);
  // A family offered right after itself (statements of one family often
  // come in runs) is known and already the most recent, so its offer would
  // answer kNotQueued and move nothing: answered without the lookup. Not
  // after a full queue, which left it unknown.
  uint64_t newest = 0;
  bool haveNewest = false;
  // Offers beyond the shorter span get no answer, and answers beyond it are left unwritten.
  for (size_t i = 0; i < offers.size() && i < answers.size(); ++i) {
    const Offer& o = offers[i];
    if (o.id == 0 || o.digest.empty()) {
      answers[i] = kNotQueued;
    } else if (haveNewest && o.id == newest) {
      answers[i] = kNotQueued;
    } else {
      answers[i] = OfferLocked(o.id, 0, std::string(), o.digest, Tags());
      newest = o.id;
      // After kQueueFull the id is still unknown, so an immediate repeat must take the full path
      // and try the channel again.
      haveNewest = answers[i] != kQueueFull;
    }
  }
}

QueueStatus DigestQueue::OfferLocked(uint64_t id, uint32_t created, std::string&& type, std::string_view digest,
                                     Tags&& tags) {
  // A known id becomes the most recently used.
  if (shared_->dict.Touch(id)) return kNotQueued;
  Query q{id, created, std::move(type), std::string(digest), std::move(tags)};
  // The id is remembered only once the record is in the channel, so a refused offer is retried on
  // the family's next event.
  if (!shared_->queue.try_send(std::move(q))) return kQueueFull;
  // When the dict is full this evicts the least recent id, which a later offer will queue again.
  shared_->dict.Push(id);
  return kQueued;
}

bool DigestQueue::Known(uint64_t id) {
  std::lock_guard<std::mutex> lock(shared_->dictMux);
  // Touch also makes the id the most recent, so asking changes the eviction order.
  return shared_->dict.Touch(id);
}

void DigestQueue::Close() { shared_->queue.close(); }

void DigestQueue::Join() {
  if (task_.Joinable()) task_.Join();
}

bool flushQueries(ApiClient& api, const std::vector<Query>& batch) {
  if (batch.empty()) return true;
  if (log::Enabled(log::kDebug)) {
    std::string ids;
    // At most six ids are logged, each as 16 hex digits, followed by a count of the rest.
    for (size_t i = 0; i < batch.size() && i < 6; ++i) {
      if (i > 0) ids += ' ';
      ids += fmt::format("{:016x}", batch[i].id);
    }
    if (batch.size() > 6) ids += fmt::format(" ...({} more)", batch.size() - 6);
    log::Debugf("-> QueryAPI: [{}]", ids);
  }
  std::vector<Query> copy = batch;
  auto res = api.BulkCreate(copy);
  // Returns false on any API error; the caller decides whether to keep the batch.
  if (!res.error.ok()) {
    log::Warnf("error sending {} digests to the API: {}", batch.size(), std::string(res.error.message()));
    return false;
  }
  log::Debugf("Sent {} Digests to the API without error", batch.size());
  return true;
}

void DigestQueue::Send(std::shared_ptr<Shared> shared, size_t queueSize, int obfuscation,
                       std::shared_ptr<ApiClient> api, std::shared_ptr<TickChan> tick,
                       std::function<void()> quitFunc, std::shared_ptr<checkin::State> state) {
  std::deque<Query> pending;
  // b is the batch size and k counts consecutive full, successful batches.
  size_t b = kStartBatchSize;
  int k = 0;
  const checkin::ExitGuard exit(state);
  auto finish = [&] {
    if (quitFunc) quitFunc();
  };
  // A closed tick channel ends the loop without draining or sending what is pending.
  while (tick->recv()) {
    bool closed = false;
    // Drains only what is ready now; the pending cap bounds memory while uploads fail.
    while (pending.size() < queueSize) {
      std::optional<Query> q;
      core::sync::Poll p = shared->queue.poll_recv(q);
      // On close, everything pending goes in one upload whose result is ignored, and the sender
      // ends.
      if (p == core::sync::Poll::kClosed) {
        closed = true;
        break;
      }
      if (p == core::sync::Poll::kNotReady) break;
      if (obfuscation > 1) q->digest.clear();
      pending.push_back(std::move(*q));
    }
    if (closed) {
      flushQueries(*api, std::vector<Query>(pending.begin(), pending.end()));
      finish();
      return;
    }
    if (pending.empty()) continue;
    size_t n = std::min(b, pending.size());
    std::vector<Query> batch(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
    if (flushQueries(*api, batch)) {
      state->Ok();
      // Only a successful batch leaves the deque; a failed one stays pending for the next tick.
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
      if (n == b) {
        // With b 64, three full 64-record batches in a row while more than 64 remain make b 128
        // and restart the count.
        if (++k >= kFullBatchesToGrow && pending.size() > b) {
          b *= 2;
          k = 0;
        }
      } else {
        k = 0;
      }
    } else {
      state->Error("");
      // With queueSize 1000, a failure with 501 pending drops them all and forgets their ids, so
      // their families can be queued again later.
      if (pending.size() > queueSize / 2) {
        std::lock_guard<std::mutex> lock(shared->dictMux);
        for (const auto& q : pending) shared->dict.Evict(q.id);
        pending.clear();
      }
      // Halving stops at 1: from 64, six straight failures reach 1.
      if (b > 1) b /= 2;
      k = 0;
    }
  }
  finish();
}

}  // namespace zq::agents::queries
