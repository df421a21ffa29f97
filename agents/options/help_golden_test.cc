// The agent's help outputs, from every option table at once, against
// golden files (agents/options/testdata). Set ZQ_UPDATE_GOLDEN=1 to rewrite
// them after a deliberate change of a table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agents/options/config_init.h"

namespace zq::agents::options {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(OptionsHelp, GoldenOutputsOfEveryTable) {
  AgentConfig a;
  auto& cfg = a.cfg;
  cfg.Name = kProgramName;
  cfg.Version = kProgramVersion;
  cfg.ConfigFile = kDefaultConfigFiles;
  cfg.EnvPrefix = "ZQ";
  cfg.BuildVersion = "# Built (fixed for the golden file) at 0123456789abcdef0123456789abcdef01234567";
  cfg.Init();
  RegisterMySQLOptions(cfg, a.mysql);
  RegisterAgentOptions(cfg, a.agent);
  RegisterStatsOptions(cfg, a.stats);
  // The option counts of the three tables plus the eight built-ins.
  EXPECT_EQ(cfg.CurrentConfig().size(), 25u + 55u + 28u + 8u);
  struct Case {
    const char* golden;
    void (*run)(config::Config&);
  } cases[] = {
      {"help.txt", [](config::Config& c) { c.Usage(false); }},
      {"help-secret.txt", [](config::Config& c) { c.Usage(true); }},
      {"help.json", [](config::Config& c) { c.UsageJSON(false, false); }},
      {"help-all-indent.json", [](config::Config& c) { c.UsageJSON(true, true); }},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    cfg.SetOutput(&out);
    c.run(cfg);
    const std::string path = std::string(ZQ_SOURCE_DIR "/agents/options/testdata/") + c.golden;
    if (std::getenv("ZQ_UPDATE_GOLDEN")) std::ofstream(path) << out.str();
    EXPECT_EQ(out.str(), ReadFile(path)) << "golden file " << path;
  }
}

}  // namespace
}  // namespace zq::agents::options
