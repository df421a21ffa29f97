// RecordingHandler: a connection handler for tests that writes every call,
// what the reader showed and the answer it gave into a transcript.
//
// Answers come from `policy` when set, else from `answers` in order, else
// kIncomplete. A transcript line looks like
//   OnRequest t=3 n=2 run=2/5 "abcde" -> 0
// (t: capture time in ns; n: packets in the stream; run: readable packets
// and bytes from the reader's start; the readable bytes, escaped).
//
// NamedNote is a connection note for tests: delivered to a NoteTaker (the
// RecordingHandler, or a test's own handler) it hands over its name; the
// RecordingHandler writes "OnConninfo <name>".
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/tcp/stream/connection_note.h"
#include "agents/proto/tcp/stream/tcp_connection_handler.h"

namespace zq::tests::recording {

using agents::proto::tcp::stream::DecoderResponse;
using agents::proto::tcp::stream::TcpReader;

// Readable bytes from the reader's position, printable, others as \xNN.
std::string Snapshot(const TcpReader& reader);

// A handler that takes NamedNotes.
class NoteTaker {
 public:
  virtual ~NoteTaker() = default;
  virtual void TakeNote(const std::string& name) = 0;
};

class NamedNote final : public agents::proto::tcp::stream::ConnectionNote {
 public:
  explicit NamedNote(std::string name) : name_(std::move(name)) {}
  void DeliverTo(agents::proto::tcp::stream::TcpConnectionHandler& handler) const override {
    if (auto* taker = dynamic_cast<NoteTaker*>(&handler)) taker->TakeNote(name_);
  }

 private:
  std::string name_;
};

inline agents::proto::tcp::stream::ConnectionNotePtr MakeNamedNote(std::string name) {
  return std::make_shared<const NamedNote>(std::move(name));
}

class RecordingHandler : public agents::proto::tcp::stream::TcpConnectionHandler, public NoteTaker {
 public:
  using Policy = std::function<DecoderResponse(bool isRequest, TcpReader& reader)>;

  // The transcript outlives the handler (reassembly owns and may drop it).
  explicit RecordingHandler(std::shared_ptr<std::vector<std::string>> transcript)
      : transcript_(std::move(transcript)) {}

  void OnClear() override { transcript_->push_back("OnClear"); }
  void TakeNote(const std::string& name) override { transcript_->push_back("OnConninfo " + name); }
  void OnReset() override { transcript_->push_back("OnReset"); }
  DecoderResponse OnRequest(agents::proto::pcap::pkt::PacketTime ts, TcpReader& reader) override {
    return record("OnRequest", true, ts, reader);
  }
  DecoderResponse OnResponse(agents::proto::pcap::pkt::PacketTime ts, TcpReader& reader) override {
    return record("OnResponse", false, ts, reader);
  }

  std::deque<DecoderResponse> answers;
  Policy policy;

 private:
  DecoderResponse record(const char* name, bool isRequest, agents::proto::pcap::pkt::PacketTime ts,
                         TcpReader& reader);

  std::shared_ptr<std::vector<std::string>> transcript_;
};

}  // namespace zq::tests::recording
