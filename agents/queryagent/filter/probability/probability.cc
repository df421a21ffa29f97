/*
 * Per family, the chance of a sample grows with the seconds since its last check; repeats within
 * the same second return unchanged without a draw.
 */
#include "agents/queryagent/filter/probability/probability.h"

namespace zq::agents::queryagent::filter::probability {

ProbabilityFilter::ProbabilityFilter(double sampleInterval, int64_t slots, std::function<double()> uniform)
    : sampleInterval_(sampleInterval), sketch_(slots), uniform_(std::move(uniform)), rng_(std::random_device{}()) {
  if (!uniform_) {
    uniform_ = [this] { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); };
  }
}

Result ProbabilityFilter::Check(Time now, const EventFacts& event, Result result) {
  uint32_t sec = UnixSeconds(now);
  if (sec != generationSecond_) {
    generationSecond_ = sec;
    ++generation_;
  }
  uint64_t id = event.queryId;
  SeenThisSecond& seen = SeenSlot(id);
  if (seen.generation == generation_ && seen.id == id) return result;
  uint32_t last = sketch_.Lookup(id);
  if (last == sec) {
    seen = {id, generation_};
    return result;
  }
  uint32_t elapsed = sec - last;
  // An unimportant event within the interval returns before the store, so it does not restart its
  // family's gap.
  if (Unimportant(result) && elapsed < sampleInterval_) return result;
  double u = uniform_();
  // With an interval of 60 and 30 s elapsed, the test holds for u >= 0.5, a one-half chance; from
  // the full interval on it always holds.
  if (elapsed / sampleInterval_ >= 1.0 - u) {
    if (rateLimitTime_ != sec) {
      rateLimitTime_ = sec;
      rateLimitRemaining_ = kSamplesPerSecond;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      result |= SAMPLE;
    }
  }
  // Stored even when the cap refused the sample or the draw failed, which restarts the gap.
  sketch_.Store(id, sec);
  seen = {id, generation_};
  return result;
}

}  // namespace zq::agents::queryagent::filter::probability
