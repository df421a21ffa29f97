// zq-config-probe: runs the agent's configInit on its own command line and
// environment, then prints what it derived as one JSON object. With
// ZQ_PROBE_UID set (and run as root) it first drops to that user and group,
// so the unprivileged start-up paths can be tried.
#include <grp.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "agents/options/config_init.h"

int main() {
  using namespace zq::agents::options;
  if (const char* uid = std::getenv("ZQ_PROBE_UID"); uid && geteuid() == 0) {
    const auto id = static_cast<uid_t>(std::atoi(uid));
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) return 99;
  }
  static auto* const config = new AgentConfig();  // the option set stays bound to it until the end
  auto& a = *config;
  configInit(a);
  const auto& d = a.derived;
  nlohmann::json out;
  out["binding"] = a.agent.binding;
  out["configuredBinding"] = d.configuredBinding;
  out["ipv6"] = d.ipv6;
  out["captureMode"] = d.captureMode;
  out["pcapHelper"] = a.agent.pcapHelper;
  out["dumpFile"] = a.agent.dumpFile;
  out["dynSampleText"] = a.agent.dynSampleText;
  out["disableSampling"] = a.agent.disableSampling;
  out["maxDigestLength"] = a.agent.maxDigestLength;
  out["digest"]["maxDigestLength"] = d.decoder.digest.maxDigestLength;
  out["digest"]["pfxCollapse"] = d.decoder.digest.pfxCollapse;
  out["digest"]["stopwords"] = d.decoder.digest.stopwords;
  out["digest"]["tagDelimiters"] = d.decoder.digest.tagDelimiters.String();
  out["maxSampleLength"] = a.stats.maxSampleLength;
  out["maxImportantSampleLength"] = a.stats.maxImportantSampleLength;
  out["subsamplingMultiplier"] = a.stats.subsamplingMultiplier;
  out["disableCallerMetrics"] = a.stats.disableCallerMetrics;
  out["aggrURI"] = d.aggregatorURIs;
  out["baseDigestFlags"] = d.decoder.baseDigestFlags;
  out["ansiQuotes"] = static_cast<int>(d.decoder.ansiQuotes);
  out["rebuildEnabled"] = d.decoder.rebuildEnabled;
  out["isNotVitess"] = d.decoder.isNotVitess;
  out["debugIds"] = d.filters.debugIds;
  out["streamLengthLimit"] = d.capture.streamLengthLimit;
  out["runnerRate"] = d.runner.RateLimit;
  for (const auto& [name, cur] : a.cfg.CurrentConfig()) {
    out["options"][name] = {{"value", cur.Value}, {"source", cur.Source}};
  }
  std::cout << out.dump() << std::endl;
  return 0;
}
