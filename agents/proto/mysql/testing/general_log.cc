/*
 * Turns a MariaDB general log and a replay's decoded cycles into one form, a map from connection
 * id to ordered kind/text entries, so a test can compare the two with ==. ReadGeneralLog parses
 * the file and keeps only TCP sessions. AsDecoded then reduces the log to what a decoder can know.
 * DecodedSessions maps each replayed Cycle through AsLogEntry into the same shape.
 */
#include "agents/proto/mysql/testing/general_log.h"

#include <cctype>
#include <fstream>
#include <iterator>

namespace zq::agents::proto::mysql::testing {

std::ostream& operator<<(std::ostream& o, const LogEntry& e) { return o << e.kind << " [" << e.text << "]"; }

Sessions ReadGeneralLog(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  Sessions s;
  std::vector<LogEntry>* last = nullptr;
  while (std::getline(in, line)) {
    size_t i = 0;
    // A line that starts with a digit and has a space at index 6 carries the 15-character "yymmdd
    // hh:mm:ss" prefix, which is skipped before the id is read.
    if (line.size() > 15 && std::isdigit(uint8_t(line[0])) && line[6] == ' ') i = 15;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t d = i;
    while (i < line.size() && std::isdigit(uint8_t(line[i]))) ++i;
    size_t tab = line.find('\t', i);
    // An entry header needs digits, then a space, then a tab. For "\t\t  5 Query\tSELECT 1" this
    // gives session 5, kind "Query" and text "SELECT 1".
    if (i > d && i < line.size() && line[i] == ' ' && tab != std::string::npos) {
      last = &s[uint32_t(std::stoul(line.substr(d, i - d)))];
      last->push_back({line.substr(i + 1, tab - i - 1), line.substr(tab + 1)});
    } else if (last && !last->empty()) {
      last->back().text += "\n" + line;
    }
  }
  // Drop sessions that did not come over TCP (none in practice).
  for (auto it = s.begin(); it != s.end();) {
    // A session is kept only when its first entry is a Connect over TCP/IP or SSL/TLS. Sessions
    // that began before the log did are dropped too.
    bool tcp = !it->second.empty() && it->second[0].kind == "Connect" &&
               (it->second[0].text.find("TCP/IP") != std::string::npos ||
                it->second[0].text.find("SSL/TLS") != std::string::npos);
    it = tcp ? std::next(it) : s.erase(it);
  }
  return s;
}

Sessions AsDecoded(const Sessions& log) {
  Sessions s;
  for (const auto& [id, entries] : log) {
    std::string user;
    for (const auto& e : entries) {
      if (e.kind == "Connect") {
        // "zq@127.0.0.1 on zq using TCP/IP"
        user = e.text.substr(0, e.text.find('@'));
        std::string db = e.text.substr(e.text.find(" on ") + 4);
        db = db.substr(0, db.find(' '));
        s[id].push_back({"Login", "LOGIN user=" + user + (db.empty() ? "" : " db=" + db)});
      } else if (e.kind == "Init DB") {
        // Init DB reuses the user from the session's last Connect, or an empty user if there was
        // none.
        s[id].push_back({"Login", "LOGIN user=" + user + " db=" + e.text});
      } else if (e.kind == "Execute" || e.kind == "Close stmt" || e.kind == "Quit" || e.kind == "Statistics" ||
                 e.kind == "Shutdown" || e.kind == "Long Data" || e.kind == "Reset stmt") {
        // These kinds are compared without their text.
        s[id].push_back({e.kind, ""});
      } else {
        s[id].push_back(e);
      }
    }
  }
  return s;
}

LogEntry AsLogEntry(const Cycle& c) {
  using Cmd = MySQLProtocolCommand;
  switch (c.command) {
    case Cmd::kInitDb: return {"Login", c.text};
    case Cmd::kQuery: return {"Query", c.text};
    case Cmd::kQuit: return {"Quit", ""};
    case Cmd::kStmtPrepare: return {"Prepare", c.text};
    case Cmd::kStmtExecute: return {"Execute", ""};
    case Cmd::kStmtClose: return {"Close stmt", ""};
    case Cmd::kStmtSendLongData: return {"Long Data", ""};
    case Cmd::kStmtReset: return {"Reset stmt", ""};
    case Cmd::kStatistics: return {"Statistics", ""};
    case Cmd::kShutdown: return {"Shutdown", ""};
    case Cmd::kFieldList: return {"Field List", ""};
    default: return {};
  }
}

Sessions DecodedSessions(const ReplayResult& r) {
  Sessions s;
  for (const auto& c : r.cycles) {
    LogEntry e = AsLogEntry(c);
    // Cycles whose command the server does not log map to an empty kind and are left out.
    if (!e.kind.empty()) s[c.connectionId].push_back(e);
  }
  return s;
}

}  // namespace zq::agents::proto::mysql::testing
