/*
 * Smooths the burst of samples for the current second: samples arriving inside the pace window are
 * queued, and each pace tick past kPaceTickNs releases a share of a running per-second point
 * average in proportion to the time elapsed. The first sample after the window flushes the queue,
 * folds the queued count into the average and is sent at once.
 */
#include "core/aggregator/paced_sender.h"

#include <algorithm>

#include "core/aggregator/frame_encoding.h"
#include "core/aggregator/observations.h"

namespace zq::core::aggregator {

namespace {

int64_t UnixNanos(const sync::Clock& clock) { return clock.Now().time_since_epoch().count(); }

}  // namespace

PacedFrameSender::PacedFrameSender(Client& client, SenderCounters& counters,
                                   const sync::Clock& clock, std::string selfMetric)
    : clock_(clock),
      selfMetric_(std::move(selfMetric)),
      writer_(client, counters, kDatagramFrameCapacity) {}

void PacedFrameSender::OnPaceTick() {
  const int64_t ns = UnixNanos(clock_) % 1'000'000'000;
  if (ns <= kPaceTickNs) return;
  Pace(ns > kPaceWindowNs, ns - kPaceTickNs);
}

void PacedFrameSender::OnSample(telemetry::Sample sample) {
  const int64_t now = UnixNanos(clock_);
  const int64_t ns = now % 1'000'000'000;
  const uint32_t second = static_cast<uint32_t>(now / 1'000'000'000);
  AddSelfMetric(sample, selfMetric_);
  if (sample.Timestamp.sec < second) {
    sendSample(sample);  // an earlier second: no reason to wait
    return;
  }
  if (ns < kPaceWindowNs) {
    queued_ += static_cast<int64_t>(sample.Points.size());
    pending_.push_back(std::move(sample));
    return;
  }
  if (!pending_.empty()) Pace(true, 0);
  if (queued_ != 0) {
    // A moving average weighting the new count 1/15: average 100 and 250 queued give (250 + 1400)
    // / 15 = 110.
    average_ = (static_cast<double>(queued_) + 14 * average_) / 15;
    queued_ = 0;
  }
  sendSample(sample);
}

void PacedFrameSender::Pace(bool flush, int64_t elapsedNs) {
  if (pending_.empty()) return;
  if (flush) {
    for (telemetry::Sample& s : pending_) sendSample(s);
    pending_.clear();
    sent_ = 0;
    return;
  }
  // At most 6% of the average per tick, rounded: average 1000 gives (3000 + 25) / 50 = 60.
  const int64_t cap = (static_cast<int64_t>(3 * average_) + 25) / 50;
  const int64_t due = static_cast<int64_t>(static_cast<double>(elapsedNs) / kPaceWindowNs * average_ -
                                           static_cast<double>(sent_));
  const int64_t target = sent_ + std::min(cap, due);
  // Sends at least one sample per call even when the target is already reached.
  do {
    telemetry::Sample s = std::move(pending_.front());
    pending_.pop_front();
    sent_ += static_cast<int64_t>(s.Points.size());
    sendSample(s);
  } while (sent_ < target && !pending_.empty());
}

void PacedFrameSender::sendSample(telemetry::Sample& sample) {
  TakeObservations(sample, observations_);
  writer_.Write(observations_);
}

}  // namespace zq::core::aggregator
