// The parameter block of a COM_STMT_EXECUTE request, checked when it is
// captured and decoded only when its text is asked for.
//
// Block layout (after stmt_id, flags and iteration_count):
//   NULL-bitmap          (numParams + 7) / 8 bytes, bit i set: parameter i is NULL
//   new_params_bound     1 byte: 1 types follow, 0 the types of an earlier execute apply
//   parameter types      2 * numParams bytes, only when the flag is 1
//   values               the binary value of each non-NULL parameter
//
// Contract:
// - ProcessExecuteParams copies the block once and checks its frame (bitmap,
//   flag, the type area); it decodes no value. On success it returns the
//   lazy renderer and, when the block carries types, replaces *types with
//   a view into the copy (shared by the renderer and the registry, never
//   modified). A malformed block gives null and leaves *types alone.
// - WrapperStringer::String renders once, under a once-guard: any number
//   of threads may call it at once; all get the same text. A value that
//   cannot be decoded, a wrong number of types or too few "?" give the
//   empty text for good.
// - The prepared text is shared, never copied, except that a statement
//   without parameters renders as a copy of it; a null text is empty.
// - Diagnostic lines go to `notes` (notes.h), only for a non-zero queryId:
//   those about the frame during ProcessExecuteParams, those about the
//   values while String() renders.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/proto/mysql/codec/byte_source.h"
#include "agents/proto/mysql/codec/statement/notes.h"
#include "agents/proto/mysql/codec/statement/param_types.h"
#include "agents/proto/mysql/codec/statement/renderer.h"

namespace zq::agents::proto::mysql::statement {

// The value of a parameter sent ahead of the execute with
// COM_STMT_SEND_LONG_DATA: the block holds no value for it.
struct LongDataValue {
  uint16_t param = 0;
  std::string bytes;
};
using LongDataValues = std::shared_ptr<const std::vector<LongDataValue>>;
// The prepared text an execute is rebuilt from, shared by reference count
// with whoever else keeps it (the statement registry).
using SharedString = std::shared_ptr<const std::string>;

class WrapperStringer final : public Renderer {
 public:
  WrapperStringer(SharedBuffer buf, SharedString text, uint64_t queryId, ParamTypes savedTypes,
                  uint32_t paramsOfs, uint16_t numParams, LongDataValues longData = nullptr,
                  LineWriter notes = nullptr)
      : buf_(std::move(buf)), text_(std::move(text)), queryId_(queryId),
        savedTypes_(std::move(savedTypes)), paramsOfs_(paramsOfs), numParams_(numParams),
        longData_(std::move(longData)), notes_(notes) {}
  WrapperStringer(const WrapperStringer&) = delete;
  WrapperStringer& operator=(const WrapperStringer&) = delete;

  std::string String() override;

 private:
  std::string render(const std::vector<uint8_t>& buf) const;
  const LongDataValue* longDataOf(size_t param) const;

  std::once_flag once_;
  SharedBuffer buf_;  // released once rendering has started
  std::string s_;
  SharedString text_;
  uint64_t queryId_;
  ParamTypes savedTypes_;
  uint32_t paramsOfs_;
  uint16_t numParams_;
  LongDataValues longData_;
  LineWriter notes_;
};

// Over a block already copied out of the stream.
std::unique_ptr<Renderer> ProcessExecuteParamBytes(SharedBuffer block, SharedString text, uint16_t numParams,
                                                   ParamTypes* types, uint64_t queryId,
                                                   LongDataValues longData = nullptr, LineWriter notes = nullptr);

// The line about a block shorter than its frame needs (`read`: the bytes
// there were, or nothing when the frame alone is too short).
void NoteShortBlock(LineWriter notes, uint64_t queryId, uint32_t length, uint16_t numParams,
                    std::optional<uint32_t> read);

// `reader` is placed at the block, `length` is the block's size. The
// reader is not moved. Parameters named in `longData` take those bytes as
// their (text) value.
template <ByteSource S>
std::unique_ptr<Renderer> ProcessExecuteParams(const S& reader, SharedString text, uint16_t numParams,
                                               ParamTypes* types, uint32_t length, uint64_t queryId,
                                               LongDataValues longData = nullptr, LineWriter notes = nullptr) {
  if (numParams == 0) return std::make_unique<StringStringer>(text ? *text : std::string());
  const size_t bitmapLen = (size_t(numParams) + 7) / 8;
  if (length < bitmapLen + 1) {
    if (queryId != 0) NoteShortBlock(notes, queryId, length, numParams, std::nullopt);
    return nullptr;
  }
  // The copy is sized by what the stream really holds, never by the
  // announced length alone.
  const uint32_t readable = reader.ReadableBytes();
  if (readable < length) {
    if (queryId != 0) NoteShortBlock(notes, queryId, length, numParams, readable);
    return nullptr;
  }
  auto buf = std::make_shared<std::vector<uint8_t>>(length);
  if (!reader.Peek(*buf).ok()) {
    if (queryId != 0) NoteShortBlock(notes, queryId, length, numParams, 0);
    return nullptr;
  }
  return ProcessExecuteParamBytes(std::move(buf), std::move(text), numParams, types, queryId, std::move(longData),
                                  notes);
}

}  // namespace zq::agents::proto::mysql::statement
