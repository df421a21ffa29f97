#include "agents/dbagent/query_metrics.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "agents/common/origin_tag.h"
#include "agents/dbagent/dimension_names.h"
#include "agents/queryagent/stats_task.h"
#include "core/bytes/short_copy.h"
#include "core/telemetry/scrub.h"
#include "log/log.h"

namespace zq::agents::dbagent {

namespace {

using core::telemetry::ScrubMetricNameComponent;

constexpr std::string_view kExplainTagName = "zqopts";
constexpr std::string_view kExplainTagValue = "sampleexplain";
const TagText kDbKey = TagText::Lasting("db");
const TagText kUserKey = TagText::Lasting("user");
const TagText kOriginKey = TagText::Lasting("origin");

// Caches hold one entry per distinct raw text; a flood of distinct texts
// (which scrub to few names) must not grow them without end.
constexpr size_t kMaxCacheEntries = 1 << 16;

uint32_t UnixSeconds(core::sync::Clock::TimePoint t) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

absl::string_view AbslView(std::string_view s) { return absl::string_view(s.data(), s.size()); }

template <class Cache, class Make>
auto& Resolve(Cache& cache, std::string_view text, Make&& make) {
  auto it = cache.find(AbslView(text));
  if (it != cache.end()) return it->second;
  return cache.emplace(std::string(text), make()).first->second;
}

bool CachesFull(const RecordSets& g) {
  return g.folds.size() >= kMaxCacheEntries || g.eventByTexts.size() >= kMaxCacheEntries || g.databaseByText.size() >= kMaxCacheEntries ||
         g.userByText.size() >= kMaxCacheEntries || g.callerByText.size() >= kMaxCacheEntries ||
         g.verbByText.size() >= kMaxCacheEntries || g.tagByText.size() >= kMaxCacheEntries;
}

// The size of what MakeFoldKey writes before the texts: the family set and
// the query id.
constexpr size_t kFoldKeyPrefix = 1 + sizeof(uint64_t);

// Marks the length of an origin cut to its host (common::OriginTagHost),
// so that it never equals a whole origin's text in the key.
constexpr uint32_t kHostOnly = uint32_t{1} << 31;

// Copies the texts a key is made of: names of a few bytes, without a call.
void CopyText(char* to, const char* from, size_t n) {
  if (n > core::bytes::kShortCopyMax) {
    std::memcpy(to, from, n);
  } else {
    core::bytes::CopyShort(to, from, n);
  }
}

char* PutText(char* at, std::string_view s, uint32_t flags = 0) {
  const auto n = static_cast<uint32_t>(s.size());
  const uint32_t word = n | flags;
  std::memcpy(at, &word, sizeof word);
  at += sizeof word;
  CopyText(at, s.data(), n);
  return at + n;
}

// The fold's key: the family set, the query id, then the texts of the
// event that its dimensions depend on, each with its length in front, so
// that no two lists of texts give the same key (the texts alone key the
// event's dimensions). Of a plain "host:port" origin only the host
// counts: the connections of one client share their folds. Sized once and
// then filled, rather than appended to text by text: the key is made for
// every statement.
void MakeFoldKey(std::string& key, FamilySet set, uint64_t queryId, const MetricsSettings& settings,
                 const proto::query::QueryEvent& ev) {
  std::array<std::string_view, 4> texts;
  std::array<uint32_t, 4> flags{};
  size_t n = 0;
  if (!settings.disableDbMetrics) texts[n++] = ev.Database();
  if (!settings.disableUserMetrics) texts[n++] = ev.User();
  if (!settings.disableCallerMetrics) {
    const std::string_view origin = ev.Origin();
    if (const auto host = common::OriginTagHost(origin)) {
      texts[n] = *host;
      flags[n] = kHostOnly;
    } else {
      texts[n] = origin;
    }
    ++n;
  }
  texts[n++] = ev.Verb();
  const std::vector<proto::query::Tag>& tags = ev.Tags();
  size_t size = kFoldKeyPrefix + (n + 2 * tags.size()) * sizeof(uint32_t);
  for (size_t i = 0; i < n; ++i) size += texts[i].size();
  for (const proto::query::Tag& t : tags) size += t.Name.size() + t.Value.size();
  key.resize(size);
  char* at = key.data();
  *at++ = static_cast<char>(set);
  std::memcpy(at, &queryId, sizeof queryId);
  at += sizeof queryId;
  for (size_t i = 0; i < n; ++i) at = PutText(at, texts[i], flags[i]);
  for (const proto::query::Tag& t : tags) {
    at = PutText(at, t.Name);
    at = PutText(at, t.Value);
  }
}

familyStats& RecordOf(RecordSets::NamedMap& set, const std::string& name) {
  return set.try_emplace(name).first->second;
}

}  // namespace

familyStats QueryMetrics::NewTotalsRecord() {
  familyStats r;
  r.Quantiles.SetEpsilon(kTotalsEpsilon);
  return r;
}

QueryMetrics::QueryMetrics(const MetricsSettings& settings, MetricsTotals& totals, const core::sync::Clock& clock,
                           std::shared_ptr<QueryTagQueue> tagQueue, TagRateWatch* watch)
    : settings_(settings),
      totals_(totals),
      clock_(clock),
      tagQueue_(std::move(tagQueue)),
      watch_(watch),
      lastQuantile_(clock.Now()),
      nowSec_(UnixSeconds(clock.Now())) {
  offered_.reserve(kTagsPerHandOff + 64);
}

DimensionRef& QueryMetrics::Database(std::string_view text) {
  return Resolve(cur_->databaseByText, text, [&] {
    DatabaseName n = DatabaseComponent(text, settings_.digestMetrics);
    DimensionRef d;
    d.record = &RecordOf(cur_->databases, n.record);
    if (n.tag != kUnknownDatabase) d.tag = TagText::Intern(n.tag);
    return d;
  });
}

DimensionRef& QueryMetrics::User(std::string_view text) {
  return Resolve(cur_->userByText, text, [&] {
    std::string name = UserComponent(text);
    DimensionRef d;
    if (name.empty()) return d;
    d.record = &RecordOf(cur_->users, name);
    if (name != kUnknownUser) d.tag = TagText::Intern(name);
    return d;
  });
}

DimensionRef& QueryMetrics::Caller(std::string_view text) {
  return Resolve(cur_->callerByText, text, [&] {
    std::string name = CallerComponent(text);
    DimensionRef d;
    if (name.empty()) return d;
    d.record = &RecordOf(cur_->callers, name);
    d.tag = TagText::Intern(name);
    return d;
  });
}

DimensionRef& QueryMetrics::Verb(std::string_view text) {
  return Resolve(cur_->verbByText, text, [&] {
    std::string name = VerbComponent(text);
    DimensionRef d;
    if (!name.empty()) d.record = &RecordOf(cur_->verbs, name);
    return d;
  });
}

TagRef& QueryMetrics::CommentTag(const proto::query::Tag& tag) {
  scratch_.assign(tag.Name);
  scratch_.push_back('\0');
  scratch_.append(tag.Value);
  return Resolve(cur_->tagByText, scratch_, [&] {
    TagRef ref;
    std::string name = ScrubMetricNameComponent(tag.Name);
    std::string value = ScrubMetricNameComponent(tag.Value);
    if (name.empty() || value.empty()) return ref;
    std::string key = name;
    key.push_back('\0');
    key.append(value);
    auto [it, made] = cur_->tags.try_emplace(std::move(key));
    if (made) {
      it->second.nameTag = TagText::Intern(name);
      it->second.valueTag = TagText::Intern(value);
      it->second.name = std::move(name);
      it->second.value = std::move(value);
    }
    ref.record = &it->second;
    return ref;
  });
}

void QueryMetrics::Add(const proto::query::QueryEvent& ev) {
  AddOne(ev);
  FlushTags();
}

void QueryMetrics::AddBatch(const std::vector<proto::query::QueryEventPtr>& events) {
  // The quantile gate lets one latency in per third of a millisecond, and
  // a batch is added within microseconds of its taking: one clock reading
  // serves the batch, as if all of it had been added at the moment of its
  // first counted statement.
  batchNowKnown_ = false;
  batchClock_ = true;
  for (const auto& ev : events) {
    AddOne(*ev);
    if (offeredTags_ >= kTagsPerHandOff) FlushTags();
  }
  batchClock_ = false;
}

core::sync::Clock::TimePoint QueryMetrics::GateNow() {
  if (!batchClock_) return clock_.Now();
  if (!batchNowKnown_) {
    batchNow_ = clock_.Now();
    batchNowKnown_ = true;
  }
  return batchNow_;
}

void QueryMetrics::AddOne(const proto::query::QueryEvent& ev) {
  if (ev.IsBlacklisted()) return;
  const std::string_view action = ev.Action();
  if (action.empty()) return;
  FamilySet set;
  bool sqlBytes = false;
  bool alwaysCounted = false;
  switch (action[0]) {
    case 'q': set = kQueries; sqlBytes = settings_.sendSqlBytes; break;
    case 'p': set = kPrepares; sqlBytes = settings_.sendSqlBytes; break;
    case 'e': set = kExecutes; break;
    case 'f': set = kFetches; break;
    case 'c': set = kCloses; alwaysCounted = true; break;
    default: return;
  }
  const std::chrono::nanoseconds duration = ev.Duration();
  const bool counted = alwaysCounted || (duration.count() > 0 && !ev.IsCursorOp());
  const uint64_t queryId = ev.QueryID();
  EventFold& fold = FoldOf(set, queryId, ev);
  if (ev.DigestIsTruncated()) ++totals_.truncatedDigests;

  EventDimensions& d = *fold.dims;
  const bool explain = d.explain;
  // The comment tag records count the statement only while tagging is on.
  bool tagged = false;
  if (!explain && Tagging()) {
    if (d.anyTag) {
      if (!d.tagsResolved) ResolveTags(ev, d);
      FeedTagWatch(d);
      tagged = !d.tags.empty();
    }
    if (tagQueue_) {
      if (!fold.tagsMade) MakeFoldTags(fold, queryId);
      if (!fold.tags.empty()) {
        offered_.emplace_back(fold.tags);
        offeredTags_ += fold.tags.size();
      }
    }
  }

  bool quantile = false;
  if (counted) {
    const auto now = settings_.quantileGateOnCaptureTime ? ev.Timestamp() : GateNow();
    if (now - lastQuantile_ >= kQuantileGate) {
      quantile = true;
      lastQuantile_ = now;
    }
    latencies_.Inc(std::chrono::duration<double>(duration).count());
  }

  const int64_t durNs = duration.count();
  FoldSums add;
  if (counted) {
    add.count = 1;
    add.duration = durNs;
    add.lockTime = ev.LockTime().count();
  }
  add.affectedRows = ev.AffectedRows();
  add.examinedRows = ev.ExaminedRows();
  add.sentRows = ev.SentRows();
  add.requestLen = sqlBytes ? ev.Text().size() : 0;
  std::string errorCode;
  if (!explain) {
    add.warnings = ev.Warnings();
    add.slowFlag = ev.SlowQueryFlag();
    add.noGoodIndexFlag = ev.BadIndexFlag();
    add.noIndexFlag = ev.NoIndexFlag();
    if (std::string err = ev.Error(); !err.empty()) errorCode = ScrubMetricNameComponent(err);
  }
  fold.sums.Add(add);
  if (tagged) fold.taggedSums.Add(add);
  if (!fold.pending) {
    fold.pending = true;
    cur_->pendingFolds.push_back(&fold);
  }
  // What depends on the order of the statements goes to the records now.
  if (quantile || !errorCode.empty()) {
    ForEachRecord(fold, tagged, [&](familyStats& r) {
      if (!errorCode.empty()) r.AddError(errorCode);
      if (quantile) r.Quantiles.Insert(static_cast<double>(durNs));
    });
  }
  ++totals_.events;
}

EventFold& QueryMetrics::FoldOf(FamilySet set, uint64_t queryId, const proto::query::QueryEvent& ev) {
  MakeFoldKey(foldKey_, set, queryId, settings_, ev);
  RecordSets& g = *cur_;
  auto it = g.folds.find(foldKey_);
  if (it != g.folds.end()) return it->second;

  // The caches and folds point at each other's entries: when one is full
  // they all start again (the folds' sums spread first), before this event
  // resolves anything.
  if (CachesFull(g)) {
    Spread();
    g.ClearCaches();
  }
  familyStats& family = g.families[set][queryId];
  EventDimensions& d = Dimensions(ev, std::string_view(foldKey_).substr(kFoldKeyPrefix));
  EventFold& f = g.folds.try_emplace(foldKey_).first->second;
  f.family = &family;
  f.dims = &d;
  return f;
}

EventDimensions& QueryMetrics::Dimensions(const proto::query::QueryEvent& ev, std::string_view textsKey) {
  const auto& tags = ev.Tags();
  RecordSets& g = *cur_;
  auto it = g.eventByTexts.find(AbslView(textsKey));
  if (it != g.eventByTexts.end()) return it->second;

  // Filled in place: nothing below inserts into eventByTexts.
  EventDimensions& d = g.eventByTexts.try_emplace(std::string(textsKey)).first->second;
  if (!settings_.disableDbMetrics) d.database = &Database(ev.Database());
  if (!settings_.disableUserMetrics) d.user = &User(ev.User());
  if (!settings_.disableCallerMetrics) d.caller = &Caller(ev.Origin());
  if (const std::string_view verb = ev.Verb(); !verb.empty()) d.verb = &Verb(verb);
  d.anyTag = !tags.empty();
  d.explain = std::any_of(tags.begin(), tags.end(), [](const proto::query::Tag& t) {
    return t.Name == kExplainTagName && t.Value == kExplainTagValue;
  });
  return d;
}

// Tag records are made only for events whose tags count, the first time
// one such event is seen.
void QueryMetrics::ResolveTags(const proto::query::QueryEvent& ev, EventDimensions& d) {
  for (const proto::query::Tag& tag : ev.Tags()) {
    TagRef& ref = CommentTag(tag);
    if (ref.record != nullptr) d.tags.push_back(ref.record);
  }
  d.tagsResolved = true;
}

void QueryMetrics::FeedTagWatch(const EventDimensions& d) {
  for (TagRecord* t : d.tags) {
    // A pair fed again within the same second changes nothing in the
    // detector (its last-seen time is that second already).
    if (!t->fed || t->fedSecond != nowSec_) {
      watch_->AddTag(t->name, t->value, nowSec_);
      t->fed = true;
      t->fedSecond = nowSec_;
    }
  }
}

// REQUIRES: the comment tags of the fold's texts are resolved, when it has
// any (tags are offered only while tagging is on, and then they are).
void QueryMetrics::MakeFoldTags(EventFold& f, uint64_t queryId) {
  const EventDimensions& d = *f.dims;
  if (d.database != nullptr && !d.database->tag.view().empty()) f.tags.push_back({queryId, kDbKey, d.database->tag});
  if (d.user != nullptr && d.user->record != nullptr && !d.user->tag.view().empty()) {
    f.tags.push_back({queryId, kUserKey, d.user->tag});
  }
  if (d.caller != nullptr && d.caller->record != nullptr) f.tags.push_back({queryId, kOriginKey, d.caller->tag});
  for (const TagRecord* t : d.tags) f.tags.push_back({queryId, t->nameTag, t->valueTag});
  f.tagsMade = true;
}

template <class F>
void QueryMetrics::ForEachRecord(const EventFold& fold, bool tagged, F&& f) {
  const EventDimensions& d = *fold.dims;
  f(totalsRecord_);
  f(*fold.family);
  if (d.database != nullptr) f(*d.database->record);
  if (d.user != nullptr && d.user->record != nullptr) f(*d.user->record);
  if (d.caller != nullptr && d.caller->record != nullptr) f(*d.caller->record);
  if (d.verb != nullptr && d.verb->record != nullptr) f(*d.verb->record);
  if (tagged) {
    for (TagRecord* t : d.tags) f(t->stats);
    f(taggedTotals_);
  }
}

void QueryMetrics::Spread() {
  // The waiting tags are the folds' own lists: they go before anything
  // may clear the folds or hand the generation over.
  FlushTags();
  for (EventFold* fold : cur_->pendingFolds) {
    ForEachRecord(*fold, false, [fold](familyStats& r) { fold->sums.AddTo(r); });
    // Tagged sums come only with resolved, non-empty comment tags.
    if (!fold->dims->tags.empty()) {
      for (TagRecord* t : fold->dims->tags) fold->taggedSums.AddTo(t->stats);
      fold->taggedSums.AddTo(taggedTotals_);
    }
    fold->sums = FoldSums{};
    fold->taggedSums = FoldSums{};
    fold->pending = false;
  }
  cur_->pendingFolds.clear();
}

void QueryMetrics::FlushTags() {
  if (offered_.empty()) return;
  // Without waiting: what does not fit in a full queue is dropped (the
  // tags behind the first one that did not fit would find it full too).
  tagQueue_->try_send_copies(offered_);
  offered_.clear();
  offeredTags_ = 0;
}

std::optional<MetricsSnapshot> QueryMetrics::Tick(core::sync::Clock::TimePoint t) {
  Spread();
  nowSec_ = UnixSeconds(t);
  if (!settings_.dryRun && cur_->FamiliesEmpty() && spare_->FamiliesEmpty()) return std::nullopt;
  MetricsSnapshot snap;
  snap.hostId = settings_.hostId;
  snap.second = nowSec_;
  if (totalsRecord_.Count != 0) {
    snap.totals = std::move(totalsRecord_);
    totalsRecord_ = NewTotalsRecord();
  }
  if (taggedTotals_.Count != 0 && Tagging()) {
    const double perTag = static_cast<double>(taggedTotals_.Count);
    snap.tagGauges.emplace_back(queryagent::AgentMetric("tags.avg_tput"), watch_->AverageRate());
    snap.tagGauges.emplace_back(queryagent::AgentMetric("tags.per_tag_totals"), perTag);
    if (watch_->HighRate()) snap.tagGauges.emplace_back(queryagent::AgentMetric("tags.high_rate"), 1);
    const bool primed = watch_->Primed();
    if (primed) snap.tagGauges.emplace_back(queryagent::AgentMetric("tags.primed"), 1);
    const bool reset = watch_->HighRate() && watch_->OnHighRate(cur_->tags);
    if (!reset) snap.writeTags = primed || taggedTotals_.Count < RateAsCount(settings_.maxAvgDigestRate);
  }
  if (snap.writeTags) {
    snap.taggedTotals = std::move(taggedTotals_);
    taggedTotals_ = familyStats{};
  } else {
    taggedTotals_.reset();
  }
  snap.latencies = latencies_;
  latencies_.Reset();
  snap.running = totals_;
  snap.sets = std::move(cur_);
  cur_ = std::move(spare_);
  return snap;
}

void QueryMetrics::Minute(core::sync::Clock::TimePoint t) {
  log::Debugln("minute ticker", UnixSeconds(t));
  Spread();
  cur_->PruneIdle();
  // The spare generation was cleared record by record when its sample was
  // written, so all of it is idle.
  if (spare_) {
    spare_->Clear();
  } else {
    clearSpare_ = true;
  }
}

void QueryMetrics::GiveBack(std::unique_ptr<RecordSets> sets) {
  if (clearSpare_) {
    sets->Clear();
    clearSpare_ = false;
  }
  spare_ = std::move(sets);
}

core::telemetry::Sample WriteSample(MetricsSnapshot& snap, uint64_t m) {
  core::telemetry::Sample s;
  s.Host = snap.hostId;
  s.Timestamp = core::ts::Ts(snap.second);
  RecordSets& g = *snap.sets;
  for (size_t set = 0; set < kFamilySets; ++set) {
    for (auto& [id, rec] : g.families[set]) addSpecimens(FamilyPrefix(kFamilySetLetter[set], id), true, rec, s, m);
  }
  if (snap.totals) addSpecimens("host.totals.queries", true, *snap.totals, s, m);
  for (auto& [name, rec] : g.databases) addSpecimens("host.dbs." + name, false, rec, s, m);
  for (auto& [name, rec] : g.users) addSpecimens("host.users." + name, false, rec, s, m);
  for (auto& [name, rec] : g.verbs) addSpecimens("host.verbs." + name, false, rec, s, m);
  for (auto& [name, rec] : g.callers) addSpecimens("host.callers." + name, false, rec, s, m);
  for (const auto& [name, v] : snap.tagGauges) core::telemetry::AddPoint(s, name, v, core::telemetry::kGauge);
  if (snap.writeTags) {
    for (auto& [key, t] : g.tags) addSpecimens("host.queries.tagged." + t.name + "." + t.value, false, t.stats, s, m);
    addSpecimens("host.totals.queries.tagged", false, snap.taggedTotals, s, m);
  } else if (!g.tags.empty()) {
    g.ClearTags();
  }
  snap.latencies.AddSpecimen(s);
  core::telemetry::AddPoint(s, queryagent::AgentMetric("queries.tput"), static_cast<double>(snap.running.events),
                            core::telemetry::kRunningTotal);
  core::telemetry::AddPoint(s, "host.totals.queries.digest_truncated.tput",
                            static_cast<double>(snap.running.truncatedDigests), core::telemetry::kRunningTotal);
  return s;
}

}  // namespace zq::agents::dbagent
