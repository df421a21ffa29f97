#include "agents/dbagent/process_tags.h"

#include <array>
#include <charconv>
#include <random>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "api-client/records.h"
#include "core/stats/sketch/crc64.h"
#include "core/stats/sketch/set.h"
#include "core/sync/select.h"
#include "core/sync/task.h"
#include "core/telemetry/scrub.h"
#include "log/log.h"

namespace zq::agents::dbagent {

namespace sketch = core::stats::sketch;
using core::telemetry::kGauge;
using TokenQueue = core::sync::Chan<int>;

constexpr size_t kTagsPerWakeUp = 256;

void ResultLogger::Report(const std::vector<api_client::Query>& records) {
  log::Debugf("Sent tags for {} queries", records.size());
}

std::string TagMetricPrefix(const std::string& program) {
  return "agents." + core::telemetry::ScrubMetricNameComponent(program) + ".querytag.";
}

void sendTags(const std::vector<api_client::Query>& records, api_client::Client& api) {
  api_client::Json body = api_client::ListJSON(records);
  api_client::CallResult r = api.makeRequest("PUT", "/queries", {}, &body, nullptr);
  if (!r.error.ok()) {
    log::Warnln("can't update tags:", std::string(r.error.message()));
  } else if (r.response && r.response->statusCode != 200) {
    log::Warnln("can't update tags: HTTP", r.response->statusCode);
  }
}

namespace {

// The task's state between events: the pending batch in arrival order of
// its query ids, the batch limit, the counters and the upload schedule.
class TagBatcher {
 public:
  TagBatcher(const ProcessTagsIO& io, const TagUploadSettings& s, const core::sync::Clock& clock)
      : io_(io),
        s_(s),
        clock_(clock),
        reporter_(io.reporter != nullptr ? io.reporter : &logger_),
        prefix_(TagMetricPrefix(io.program)),
        sketch_(s.maxTagSlots),
        nextSend_(clock.Now() + kTagSendPeriod) {
    token_->try_send(1);
    if (io.random) {
      random_ = io.random;
    } else {
      random_ = [gen = std::mt19937_64(std::random_device{}()), dist = std::uniform_real_distribution<double>(0, 1)]() mutable {
        return dist(gen);
      };
    }
  }

  // Moves from `t` only when it joins the batch.
  void Tag(QueryTag& t) {
    if (!NamePasses(t.Key)) return;
    if (batched_ >= limit_) {
      ++discarded_;
      return;
    }
    // Every statement of a family brings the same few tags again. Their
    // texts are nearly always lasting, so a tag's query id and text
    // addresses name it: its checksum is remembered, and while the sketch
    // has changed no cell since that tag's last update, the update would
    // answer "definitely seen" and change nothing (the sketch's rows are
    // megabytes; an update is seven cache misses).
    RecentTag* recent = nullptr;
    bool known = false;
    if (t.Key.lasting() && t.Value.lasting()) recent = RecentFor(t, known);
    uint64_t crc;
    if (known) {
      if (recent->changes == sketch_.changes()) {
        ++definitelySeen_;
        return;
      }
      crc = recent->crc;
    } else {
      crc = TagCrc(t);
    }
    const sketch::SeenState seen = sketch_.Update(crc);
    if (recent != nullptr) *recent = RecentTag::Of(t, crc, sketch_.changes());
    switch (seen) {
      case sketch::kDefinitelySeen:
        ++definitelySeen_;
        return;
      case sketch::kPerhapsSeen:
        ++perhapsSeen_;
        break;
      default:
        ++neverSeen_;
    }
    auto [it, added] = index_.try_emplace(t.Query, pending_.size());
    if (added) pending_.push_back({t.Query, {}});
    pending_[it->second].second.push_back(std::move(t));
    ++batched_;
  }

  void OnTick(queryagent::Tick tick) {
    core::telemetry::Sample sample = queryagent::NewSample(s_.hostId, tick);
    const auto now = clock_.Now();
    if (now > nextSend_ && batched_ > 0) {
      if (token_->try_recv()) {
        nextSend_ = now + std::chrono::duration_cast<core::sync::Clock::Duration>(
                              std::chrono::duration<double>(kTagSendPeriod) * (0.9 + random_() / 5));
        if (limit_ < kTagBatchMax) limit_ += kTagBatchStep;
        std::vector<api_client::Query> records = TakeRecords();
        reporter_->Report(records);
        Gauge(sample, "new.tput", batched_);
        if (io_.api && !s_.dryRun && !records.empty()) {
          StartUpload(std::move(records));
        } else {
          token_->try_send(1);
        }
        batched_ = 0;
      } else {
        Gauge(sample, "send_wait.tput", 1);
      }
    }
    for (auto [name, count] : {std::pair{"sketch.definitely_seen.tput", &definitelySeen_},
                               std::pair{"sketch.perhaps_seen.tput", &perhapsSeen_},
                               std::pair{"sketch.never_seen.tput", &neverSeen_},
                               std::pair{"discarded.tput", &discarded_}}) {
      if (*count != 0) Gauge(sample, name, *count);
      *count = 0;
    }
    if (!sample.Points.empty() && io_.stats) io_.stats->send(std::move(sample));
  }

 private:
  // The name lists' answer, remembered for the few lasting key texts (the
  // names every statement's tags carry) by their address.
  bool NamePasses(const TagText& key) {
    const std::string_view k = key.view();
    if (key.lasting()) {
      for (size_t i = 0; i < knownKeys_; ++i) {
        if (known_[i].data == k.data() && known_[i].size == k.size()) return known_[i].passes;
      }
    }
    const bool passes = !s_.allowlist.empty() ? s_.allowlist.contains(k) : !s_.denylist.contains(k);
    if (key.lasting() && knownKeys_ < known_.size()) known_[knownKeys_++] = {k.data(), k.size(), passes};
    return passes;
  }

  // A tag the sketch was updated with lately, by its query id and the
  // addresses of its lasting texts, with its checksum and the sketch's
  // changes() right after that update.
  struct RecentTag {
    uint64_t query = 0;
    const char* key = nullptr;
    const char* value = nullptr;
    size_t keySize = 0, valueSize = 0;
    uint64_t crc = 0;
    uint64_t changes = 0;

    static RecentTag Of(const QueryTag& t, uint64_t crc, uint64_t changes) {
      const std::string_view k = t.Key.view(), v = t.Value.view();
      return {t.Query, k.data(), v.data(), k.size(), v.size(), crc, changes};
    }
    // A slot never filled (or filled by a tag with no key text) names no
    // tag.
    bool Names(const QueryTag& t) const {
      const std::string_view k = t.Key.view(), v = t.Value.view();
      return key != nullptr && query == t.Query && key == k.data() && value == v.data() && keySize == k.size() &&
             valueSize == v.size();
    }
  };
  // Two places for each tag: a family's few tags are remembered by their
  // texts' addresses, which vary from run to run, and with one place two
  // busy tags that met in it would take it from each other on every
  // statement (each time a checksum and an update of the sketch).
  static constexpr size_t kRecentTags = 256;  // a power of two

  // The place that names `t` (`known` set), else the one of its two to
  // fill: the empty or the less recently updated one.
  RecentTag* RecentFor(const QueryTag& t, bool& known) {
    uint64_t h = t.Query ^ reinterpret_cast<uintptr_t>(t.Key.view().data()) * 0x9e3779b97f4a7c15ull;
    h ^= reinterpret_cast<uintptr_t>(t.Value.view().data()) * 0xc2b2ae3d27d4eb4full;
    const size_t pair = static_cast<size_t>((h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ull >> 57) & (kRecentTags / 2 - 1);
    RecentTag* a = &recent_[2 * pair];
    RecentTag* b = a + 1;
    known = true;
    if (a->Names(t)) return a;
    if (b->Names(t)) return b;
    known = false;
    if (a->key == nullptr) return a;
    if (b->key == nullptr) return b;
    return a->changes <= b->changes ? a : b;
  }

  // The sketch key: the checksum of "id:key:value". The tags of one
  // statement come one after another with the same query id, so the
  // checksum of "id:" is kept for the last id and continued from.
  uint64_t TagCrc(const QueryTag& t) {
    if (!prefixValid_ || t.Query != prefixId_) {
      char id[24];
      char* end = std::to_chars(id, id + sizeof id - 1, t.Query).ptr;
      *end++ = ':';
      prefixCrc_ = sketch::Crc64Update(0, std::string_view(id, static_cast<size_t>(end - id)));
      prefixId_ = t.Query;
      prefixValid_ = true;
    }
    uint64_t crc = sketch::Crc64Update(prefixCrc_, t.Key.view());
    crc = sketch::Crc64Update(crc, ":");
    return sketch::Crc64Update(crc, t.Value.view());
  }

  void Gauge(core::telemetry::Sample& sample, const char* name, uint64_t value) {
    core::telemetry::AddPoint(sample, prefix_ + name, static_cast<double>(value), kGauge);
  }

  // The pending tags as upload records, tag lists regrouped by name with
  // their values in arrival order; id 0 is no family and is left out.
  std::vector<api_client::Query> TakeRecords() {
    std::vector<api_client::Query> out;
    out.reserve(pending_.size());
    for (auto& [id, tags] : pending_) {
      if (id == 0) continue;
      api_client::Query q;
      q.id = id;
      for (auto& t : tags) q.tags[std::string(t.Key.view())].emplace_back(t.Value.view());
      out.push_back(std::move(q));
    }
    pending_.clear();
    index_.clear();
    return out;
  }

  void StartUpload(std::vector<api_client::Query> records) {
    core::sync::WaitGroup* uploads = io_.uploads;
    if (uploads != nullptr) uploads->Add(1);
    core::sync::StartTask("sendTags", [records = std::move(records), api = io_.api, token = token_, uploads] {
      sendTags(records, *api);
      token->try_send(1);
      if (uploads != nullptr) uploads->Done();
    });
  }

  const ProcessTagsIO& io_;
  const TagUploadSettings& s_;
  const core::sync::Clock& clock_;
  ResultLogger logger_;
  ResultReporter* reporter_;
  const std::string prefix_;
  sketch::set::Sketch sketch_;
  struct KnownKey {
    const char* data;
    size_t size;
    bool passes;
  };
  std::array<KnownKey, 8> known_{};
  size_t knownKeys_ = 0;
  uint64_t prefixId_ = 0, prefixCrc_ = 0;
  bool prefixValid_ = false;
  std::array<RecentTag, kRecentTags> recent_{};
  std::shared_ptr<TokenQueue> token_ = std::make_shared<TokenQueue>(1);
  std::function<double()> random_;
  core::sync::Clock::TimePoint nextSend_;
  uint32_t limit_ = kTagBatchStart;
  uint64_t batched_ = 0;
  uint64_t definitelySeen_ = 0, perhapsSeen_ = 0, neverSeen_ = 0, discarded_ = 0;
  std::vector<std::pair<uint64_t, std::vector<QueryTag>>> pending_;
  absl::flat_hash_map<uint64_t, size_t> index_;  // query id -> its place in pending_
};

}  // namespace

void ProcessTags(const ProcessTagsIO& io, const TagUploadSettings& settings) {
  const core::sync::Clock& clock = io.clock != nullptr ? *io.clock : core::sync::SystemClock();
  TagBatcher batcher(io, settings, clock);
  // Every counted statement brings several tags: a wake-up takes the tags
  // already queued in one receive, up to a batch, before the ticks are
  // looked at again. The select is made once and waited on again and again.
  std::vector<QueryTag> batch;
  batch.reserve(kTagsPerWakeUp);
  bool done = false;
  core::sync::Select select;
  select
      .RecvMany(*io.tags, batch, kTagsPerWakeUp,
                [&](size_t n) {
                  if (n == 0) {
                    done = true;
                    return;
                  }
                  for (QueryTag& t : batch) batcher.Tag(t);
                  batch.clear();
                })
      .Recv(*io.ticks, [&](std::optional<queryagent::Tick> t) {
        if (!t) {
          done = true;
        } else {
          batcher.OnTick(*t);
        }
      });
  while (!done) select.Wait();
}

}  // namespace zq::agents::dbagent
