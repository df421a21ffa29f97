// Message framing of the record stream: each message is an unsigned byte
// count and then that many bytes, holding a signed type id and either a
// type definition (negative id) or one value (positive id).
//
// MessageReader reads whole messages from a byte source. It refuses a count
// above kMaxMessage and never reserves memory for an advertised count: the
// message buffer grows only with bytes that really arrived.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace zq::agents::common::gob {

// Records of either direction are a few hundred bytes; this leaves room
// for long server variables and still bounds what one peer can make us hold.
inline constexpr size_t kMaxMessage = 1 << 20;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes into buf; 0 means the end of the stream.
  virtual absl::StatusOr<size_t> Read(char* buf, size_t n) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual absl::Status WriteAll(std::string_view bytes) = 0;
};

// Appends one framed message holding `body`.
void AppendMessage(std::string& out, std::string_view body);

class MessageReader {
 public:
  explicit MessageReader(ByteSource& src) : src_(src) {}
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // The next message's bytes, valid until the next call. The end of the
  // stream between messages is OutOfRange "EOF"; inside one, DataLoss.
  absl::Status Next(std::string_view& msg);

 private:
  // One byte, refilling from the source; false at the end of the stream.
  absl::StatusOr<bool> Byte(char& c);

  ByteSource& src_;
  char chunk_[4096];
  size_t have_ = 0;
  size_t pos_ = 0;
  std::string msg_;
};

}  // namespace zq::agents::common::gob
