// The web API client: one request routine (makeRequest) under the agent's
// endpoints, with dry-run mode and traffic counting.
//
// Contract:
// - NewClient is called once at start-up; the client lives as long as the
//   process. SetReadOnly and the Log field are set before any task sends;
//   afterwards any number of tasks call the client at once.
// - Every call returns the answer's ApiResponse when one was received, and
//   an error value when the call failed; the client never retries.
// - Requests go through the process-wide transport of xnet (as installed
//   by NetSetup when the request is made), with a 60 s limit and redirects
//   refused.
// - The bearer token is sent only in the Authorization header; no log line
//   or error text shows it.
// - Answer bodies are read up to kMaxAnswerBody bytes; a longer answer that
//   must be decoded is an error.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "absl/status/status.h"
#include "api-client/records.h"
#include "xnet/http.h"

namespace zq::api_client {

inline constexpr const char* kLibraryVersion = "v0.2.4";
inline constexpr size_t kMaxAnswerBody = 4 << 20;

// Where unexpected answers are reported.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(fmt::string_view format, fmt::format_args args) = 0;
};

// The process logger (WARN lines).
class ProcessLogger final : public Logger {
 public:
  void Warnf(fmt::string_view format, fmt::format_args args) override;
};

struct ApiResponse {
  int statusCode = 0;
  std::string status;  // "200 OK"
  xnet::Headers headers;
};

struct CallResult {
  std::optional<ApiResponse> response;
  absl::Status error;
};

struct ConfigResult {
  std::optional<ApiResponse> response;
  absl::Status error;
  std::map<std::string, std::string> config;
};

struct Traffic {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> byGroup;
};

// The API base address (option api-uri), read by every request.
void SetBaseURL(std::string url);
std::string BaseURL();

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client* c) : c_(c) {}
  CallResult CheckIn(uint64_t host, const std::string& agent, int pid, const std::string& version, uint32_t started,
                     const std::string& sha, uint32_t ts, const std::vector<AgentTaskStatus>& tasks);
  CallResult PublishFeatures(uint64_t host, const std::string& agent, const std::vector<AgentFeature>& features);
  ConfigResult GetConfig(uint64_t host, const std::string& agent);
  CallResult ReportConfig(uint64_t host, const std::string& agent, const std::map<std::string, ConfigElem>& config);
  CallResult SendProfile(uint64_t host, const std::string& agent, const std::string& kind, std::string_view bytes);

 private:
  Client* c_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : c_(c) {}
  // An empty group becomes "system" in the caller's record.
  CallResult Create(Event& ev);

 private:
  Client* c_;
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  CallResult BulkCreate(const std::vector<Query>& queries);

 private:
  Client* c_;
};

class Client {
 public:
  // Decodes an answer body into the caller's holder.
  using AnswerHolder = std::function<absl::Status(const nlohmann::json&)>;

  explicit Client(std::string token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

  CallResult makeRequest(const std::string& method, const std::string& path,
                         const std::map<std::string, std::string>& query, const Json* body, AnswerHolder* answer);

  Traffic GetStats() const;

  std::map<std::string, std::string> Headers;
  AgentsService Agents{this};
  EventsService Events{this};
  QueriesService Queries{this};
  std::shared_ptr<api_client::Logger> Log;

 private:
  void CountTraffic(const std::string& path, uint64_t sent);

  std::string token_;
  bool gzipEnabled_ = true;
  int compressionLevel_ = -1;
  bool readOnly_ = false;
  mutable std::mutex statsMux_;
  std::map<std::string, uint64_t> bytesSent_;
  uint64_t requestCount_ = 0;
};

// Makes a client and adds it to the process-wide list.
std::shared_ptr<Client> NewClient(const std::string& token);

// Sums over every client ever made.
Traffic GetStats();

// "name=value&..." with names ascending, both query-escaped ("+" for blank).
std::string EncodeQuery(const std::map<std::string, std::string>& query);

}  // namespace zq::api_client
