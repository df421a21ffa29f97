/*
 * Keeps a name-keyed registry of features whose records are rendered for the log and published by
 * a loop. Register stores a feature object that refers back to the registry and marks the shared
 * changed_ flag. Reads take mu_, and RecordsLocked serves callers that already hold it. SendLoop
 * takes ticks from a channel and checks changed_ on a schedule. It compares a snapshot with the
 * last list the API accepted and publishes the whole list through the ApiClient, while the free
 * functions at the end go to one process-wide registry.
 */
#include "agents/features/feature.h"
#include "agents/features/features.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "xnet/quote.h"

namespace zq::agents::features {

Registry::Registry(sync::Clock& clock) : clock_(clock) {}

std::shared_ptr<Feature> Registry::Register(const std::string& name, const std::string& description) {
  // The feature is built before mu_ is taken and is stamped with the clock's current second.
  auto f = std::make_shared<feature>(this, name, description, core::ts::Now(clock_).sec);
  std::lock_guard<std::mutex> lock(mu_);
  // Assignment replaces an earlier feature of the same name; a handle to the old one still points
  // to a live object, but its record is no longer listed.
  features_[name] = f;
  changed_ = true;
  return f;
}

std::vector<api_client::AgentFeature> Registry::RecordsLocked() const {
  std::vector<api_client::AgentFeature> out;
  out.reserve(features_.size());
  for (const auto& [name, f] : features_) {
    out.push_back(f->RecordLocked());
    // The map key overrides whatever name the record carries.
    out.back().name = name;
  }
  return out;
}

std::vector<api_client::AgentFeature> Registry::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return RecordsLocked();
}

uint32_t Registry::TotalReports(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = features_.find(name);
  return it == features_.end() ? 0 : it->second->totalReportsLocked();
}

bool Registry::Changed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return changed_;
}

std::string GoSyntax(const std::vector<api_client::AgentFeature>& records) {
  std::string out = "[]AgentFeature{";
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (i > 0) out += ", ";
    out += "AgentFeature{Name:" + xnet::Quote(r.name) + ", Description:" + xnet::Quote(r.description) +
           ", State:" + xnet::Quote(r.state) + ", Severity:" + xnet::Quote(r.severity) +
           ", StateExtra:" + xnet::Quote(r.StateExtra) + ", Attributes:map[string]string{";
    bool first = true;
    for (const auto& [k, v] : r.attributes) {
      if (!first) out += ", ";
      first = false;
      out += xnet::Quote(k) + ":" + xnet::Quote(v);
    }
    out += "}, Ts:" + std::to_string(r.ts) + "}";
  }
  return out + "}";
}

namespace {

// Description, attributes and ts are not compared, so a change to only those does not count as
// changed in SendLoop.
bool SameReport(const api_client::AgentFeature& a, const api_client::AgentFeature& b) {
  return a.state == b.state && a.severity == b.severity && a.StateExtra == b.StateExtra;
}

}  // namespace

void Registry::SendLoop(const std::string& program, uint64_t host, ApiClient& api,
                        const std::shared_ptr<core::varadede::TickChan>& ticks) {
  constexpr uint32_t kEvery = 15, kGather = 3, kRetry = 37;
  uint32_t next = core::ts::Now(clock_).sec + kEvery;
  bool gathering = false;
  std::map<std::string, api_client::AgentFeature> published;  // the last list the API accepted
  while (auto tick = ticks->recv()) {
    const uint32_t t = core::ts::FromTime(*tick).sec;
    // A tick before next is skipped, so a zero tick from 1970 always is.
    if (t < next) continue;
    std::vector<api_client::AgentFeature> all, changed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // With nothing changed, next is left alone, so every later tick checks again. The gathering
      // mark makes the first change found wait kGather seconds: quiet at +30, change seen at +31,
      // sent at +34.
      if (!changed_) {
        gathering = true;
        continue;
      }
      if (gathering) {
        next = t + kGather;
        gathering = false;
        continue;
      }
      // Cleared before the snapshot, so anything that sets changed_ after the snapshot is seen in
      // the next round.
      changed_ = false;
      all = RecordsLocked();
    }
    for (const auto& r : all) {
      auto it = published.find(r.name);
      if (it == published.end() || !SameReport(it->second, r)) changed.push_back(r);
    }
    // Every report equals the accepted one: nothing is sent, the flag stays cleared and the next
    // check is kEvery later.
    if (changed.empty()) {
      next = t + kEvery;
      continue;
    }
    if (changed.size() == all.size()) {
      log::Println("features.SendLoop: " + GoSyntax(all));
    } else {
      log::Println("features.SendLoop changed: " + GoSyntax(changed));
    }
    api_client::CallResult r = api.PublishFeatures(host, program, all);
    if (!r.error.ok()) {
      log::Warnln("SendLoop error:", std::string(r.error.message()));
      std::lock_guard<std::mutex> lock(mu_);
      // published is left as it was, so the next attempt compares against the older accepted list
      // and retries the whole list at t+37; a failure at +15 retries at +52.
      changed_ = true;
      next = t + kRetry;
      continue;
    }
    published.clear();
    for (auto& rec : all) published[rec.name] = std::move(rec);
    next = t + kEvery;
  }
}

Registry& Default() {
  static Registry* reg = new Registry();  // lives as long as the process
  return *reg;
}

std::shared_ptr<Feature> Register(const std::string& name, const std::string& description) {
  return Default().Register(name, description);
}

void SendLoop(const std::string& program, uint64_t host, ApiClient& api,
              const std::shared_ptr<core::varadede::TickChan>& ticks) {
  Default().SendLoop(program, host, api, ticks);
}

}  // namespace zq::agents::features
