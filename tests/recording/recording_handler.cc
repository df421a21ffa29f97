/*
 * Turns each call a reader makes into a transcript line so tests can compare reassembly behaviour
 * as text. Snapshot reads the readable bytes from a copy of the reader and escapes them. record
 * builds the line from the stream counts and that snapshot, picks the answer, adds it to the line
 * and pushes the line onto the shared transcript.
 */
#include "tests/recording/recording_handler.h"

#include <fmt/format.h>

#include <limits>

namespace zq::tests::recording {

std::string Snapshot(const TcpReader& reader) {
  // Peek runs on a copy, so whatever it does to reader state does not reach the caller's reader.
  TcpReader copy = reader;
  const auto stats = copy.PayloadStats();
  std::string bytes(stats.readableBytes, '\0');
  copy.Peek(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  std::string out;
  for (unsigned char ch : bytes) {
    // Quotes and backslashes are escaped too, so the quoted snapshot cannot be mistaken for the
    // rest of the line; for example, a quote becomes \x22.
    if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') {
      out.push_back(char(ch));
    } else {
      out += fmt::format("\\x{:02x}", ch);
    }
  }
  return out;
}

DecoderResponse RecordingHandler::record(const char* name, bool isRequest,
                                         agents::proto::pcap::pkt::PacketTime ts,
                                         TcpReader& reader) {
  const auto stats = reader.PayloadStats();
  std::string line = fmt::format("{} t={} n={} run={}/{} \"{}\"", name,
                                 ts.time_since_epoch().count(), reader.Stream()->packets.size(),
                                 stats.readablePackets, stats.readableBytes, Snapshot(reader));
  DecoderResponse answer = DecoderResponse::kIncomplete;
  // A policy takes precedence over queued answers. Each queued answer is used once, in order, and
  // kIncomplete is returned when none is left.
  if (policy) {
    answer = policy(isRequest, reader);
  } else if (!answers.empty()) {
    answer = answers.front();
    answers.pop_front();
  }
  line += fmt::format(" -> {}", int(answer));
  transcript_->push_back(std::move(line));
  return answer;
}

}  // namespace zq::tests::recording
