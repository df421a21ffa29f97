/*
 * Checks the frame of a COM_STMT_EXECUTE parameter block and leaves decoding to a renderer.
 * ProcessExecuteParamBytes validates the bitmap, the bound flag and the type area, and picks the
 * types in force, either from the block or the saved ones. It then hands everything to
 * WrapperStringer. WrapperStringer::String renders once: it takes long data first, skips NULLs,
 * decodes the rest and passes the values to rebuildQuery. Diagnostic lines are written only for a
 * non-zero queryId.
 */
#include "agents/proto/mysql/codec/statement/execute_params.h"

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/proto/mysql/codec/statement/rebuild.h"
#include "agents/proto/mysql/codec/statement/value.h"

namespace zq::agents::proto::mysql::statement {

namespace {

constexpr uint8_t kUnsignedFlag = 0x80;
// Caps how many undecoded bytes a note about an unknown type shows.
constexpr size_t kLoggedValueBytes = 64;

// A byte list as its decimal values between brackets: [1 2 3].
std::string ByteList(std::span<const uint8_t> b) { return fmt::format("[{}]", fmt::join(b, " ")); }

}  // namespace

std::string WrapperStringer::String() {
  std::call_once(once_, [this] {
    // Moving the buffer into a local drops this renderer's reference when the lambda ends. Later
    // callers, including those that waited on the once-flag, just return s_. A null buffer leaves
    // s_ empty.
    SharedBuffer buf = std::move(buf_);
    if (buf) s_ = render(*buf);
  });
  return s_;
}

const LongDataValue* WrapperStringer::longDataOf(size_t param) const {
  if (!longData_) return nullptr;
  // A linear scan; the first entry for a parameter wins.
  for (const auto& v : *longData_) {
    if (v.param == param) return &v;
  }
  return nullptr;
}

std::string WrapperStringer::render(const std::vector<uint8_t>& buf) const {
  const std::span<const uint8_t> types = savedTypes_.bytes();
  // The types in force must hold two bytes per parameter; anything else renders the empty text.
  if (types.size() != 2 * size_t(numParams_)) {
    if (queryId_ != 0) {
      Note(notes_, "PEP QueryID={:016x} len(savedTypes)={} numParams={}", queryId_, types.size(), numParams_);
    }
    return {};
  }
  const size_t bitmapLen = (size_t(numParams_) + 7) / 8;
  // The bitmap is clamped to the buffer, so a parameter whose bitmap byte is missing counts as
  // non-NULL and nothing is read past the end.
  const std::span<const uint8_t> bitmap(buf.data(), std::min(bitmapLen, buf.size()));
  ValueCursor c{std::span<const uint8_t>(buf).subspan(std::min<size_t>(paramsOfs_, buf.size()))};
  // Entries that are never set stay default, and a default Value renders as NULL.
  std::vector<Value> values(numParams_);
  for (size_t i = 0; i < numParams_; ++i) {
    // A parameter sent as long data takes those bytes, whatever its NULL
    // bit says (clients set it; the server goes by the long data).
    if (const LongDataValue* ld = longDataOf(i)) {
      values[i].kind = Value::Kind::kText;
      values[i].text = ld->bytes;
      continue;
    }
    // The NULL flag for parameter i is bit i%8 of byte i/8, lowest bit first, so parameter 8 is
    // bit 0 of the second byte. A NULL parameter has no bytes in the value area, so the cursor
    // stays put.
    if (i / 8 < bitmap.size() && (bitmap[i / 8] >> (i % 8)) & 1) continue;  // NULL
    const uint8_t type = types[2 * i], flag = types[2 * i + 1];
    DecodeError e = DecodeParameter(type, (flag & kUnsignedFlag) != 0, c, &values[i]);
    if (e.ok()) continue;
    if (queryId_ != 0) {
      if (e.code == DecodeErrc::kUnknownType) {
        const auto rest = c.bytes.subspan(c.pos, std::min(kLoggedValueBytes, c.remaining()));
        Note(notes_,
             "PEP decodeParameter UnknownParamType QueryID={:016x} paramNr={} paramType={}/{} "
             "nullBitmap={} savedTypes={} buf={}",
             queryId_, i, type, flag, ByteList(bitmap), ByteList(types), ByteList(rest));
      } else {
        Note(notes_,
             "PEP decodeParameter QueryID={:016x} paramNr={} paramType={}/{} nullBitmap={} "
             "savedTypes={} err={}",
             queryId_, i, type, flag, ByteList(bitmap), ByteList(types), e.Text());
      }
    }
    // One bad value drops the whole text, not just that parameter.
    return {};
  }
  return rebuildQuery(text_ ? std::string_view(*text_) : std::string_view(), values, queryId_, notes_);
}

std::unique_ptr<Renderer> ProcessExecuteParamBytes(SharedBuffer block, SharedString text, uint16_t numParams,
                                                   ParamTypes* types, uint64_t queryId, LongDataValues longData,
                                                   LineWriter notes) {
  // With no parameters the text is copied as it stands, and the block is never examined.
  if (numParams == 0) return std::make_unique<StringStringer>(text ? *text : std::string());
  const size_t length = block ? block->size() : 0;
  const size_t bitmapLen = (size_t(numParams) + 7) / 8;
  if (length < bitmapLen + 1) {
    if (queryId != 0) {
      Note(notes, "PEP QueryID={:016x} short payloadLength={} numParams={}", queryId, length, numParams);
    }
    return nullptr;
  }
  // The flag sits right after the bitmap. For nine parameters the bitmap is bytes 0-1, the flag is
  // byte 2, the types are bytes 3-20 and the values start at 21.
  const uint8_t flag = (*block)[bitmapLen];
  size_t paramsOfs = bitmapLen + 1;
  ParamTypes inForce = *types;
  if (flag == 0) {
    if (types->size() != 2 * size_t(numParams)) {
      if (queryId != 0) {
        Note(notes, "PEP QueryID={:016x} no saved types numParams={} paramTypes=&{}", queryId, numParams,
             ByteList(types->bytes()));
      }
      return nullptr;
    }
  } else if (flag == 1) {
    const size_t typesEnd = bitmapLen + 1 + 2 * size_t(numParams);
    if (length < typesEnd) {
      if (queryId != 0) {
        Note(notes, "PEP QueryID={:016x} type buf overflow numParams={} payloadLength={} paramsOfs={}", queryId,
             numParams, length, typesEnd);
      }
      return nullptr;
    }
    // *types is replaced only here, after the type area is known to fit, so every refused block
    // leaves it as it was. The new view shares the block's buffer with the renderer.
    inForce = ParamTypes(block, uint32_t(bitmapLen + 1), uint32_t(2 * size_t(numParams)));
    *types = inForce;
    paramsOfs = typesEnd;
  } else {
    if (queryId != 0) Note(notes, "PEP QueryID={:016x} newParamsBoundFlag={}", queryId, flag);
    return nullptr;
  }
  return std::make_unique<WrapperStringer>(std::move(block), std::move(text), queryId, std::move(inForce),
                                           uint32_t(paramsOfs), numParams, std::move(longData), notes);
}

void NoteShortBlock(LineWriter notes, uint64_t queryId, uint32_t length, uint16_t numParams,
                    std::optional<uint32_t> read) {
  if (read) {
    Note(notes, "PEP QueryID={:016x} short payloadLength={} Read={}", queryId, length, *read);
  } else {
    Note(notes, "PEP QueryID={:016x} short payloadLength={} numParams={}", queryId, length, numParams);
  }
}

}  // namespace zq::agents::proto::mysql::statement
