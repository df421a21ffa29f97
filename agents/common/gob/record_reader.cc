/*
 * Decodes a stream of self-describing messages into MetricAgentData records. Each framed message
 * starts with a signed type id. A negative id carries a definition, which the type table stores
 * under the positive id. A positive id carries a value of an already defined record type. Values
 * are read field by field through delta-numbered field indices. The three known fields fill the
 * record; all other fields are walked and discarded by SkipValue and SkipRecord, which recurse
 * through lists, maps and nested records up to kMaxDepth. Failures found here are InvalidArgument
 * statuses prefixed "broken record: ".
 */
#include "agents/common/gob/record_reader.h"

#include "absl/strings/str_cat.h"

namespace zq::agents::common::gob {
namespace {

absl::Status Broken(std::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat("broken record: ", absl::string_view(what.data(), what.size())));
}

// Steps through the fields of one record value: Next gives the index of the
// next field sent, or -1 at its end.
absl::Status NextField(Cursor& in, const TypeDef& def, int& last, int& index) {
  // The wire gives each field number as a delta from the previous one, with `last` starting at -1.
  // A delta of 0 ends the record. For example, with three fields and last = -1, a delta of 1 gives
  // index 0, and a delta of 4 is refused as beyond the definition.
  uint64_t delta = 0;
  if (!in.ReadUint(delta)) return Broken("truncated field number");
  if (delta == 0) {
    index = -1;
    return absl::OkStatus();
  }
  // Checking delta against the field count first keeps the sum below from wrapping around and
  // keeps the int cast below in range.
  if (delta > def.Fields.size() || static_cast<uint64_t>(last + 1) + delta - 1 >= def.Fields.size()) {
    return Broken("field number beyond the record's definition");
  }
  last += static_cast<int>(delta);
  index = last;
  return absl::OkStatus();
}

}  // namespace

// Definitions leave `got` false, so the loop reads on until a value arrives. Any status from the
// message reader, including the end of the stream, is returned as it is.
absl::Status MetricAgentDataReader::Read(MetricAgentData& out) {
  for (;;) {
    std::string_view msg;
    if (auto s = messages_.Next(msg); !s.ok()) return s;
    bool got = false;
    if (auto s = Take(msg, out, got); !s.ok()) return s;
    if (got) return absl::OkStatus();
  }
}

absl::Status MetricAgentDataReader::Take(std::string_view msg, MetricAgentData& out, bool& got) {
  got = false;
  Cursor in(msg);
  TypeId id = 0;
  if (!in.ReadInt(id)) return Broken("truncated type id");
  if (id < 0) {
    // Negating INT64_MIN would overflow, so that id is refused before the definition branch
    // negates it.
    if (id == INT64_MIN) return Broken("bad type id");
    TypeDef def;
    if (auto s = DecodeTypeDef(in, def); !s.ok()) return s;
    return types_.Define(-id, std::move(def));
  }
  const TypeDef* def = types_.Find(id);
  if (def == nullptr) return Broken(absl::StrCat("value of undefined type ", id));
  if (def->kind != Kind::kRecord) return Broken("value is not a record");
  // Decoding goes into a local record, so `out` stays unchanged when the value turns out to be
  // broken.
  MetricAgentData rec;
  if (auto s = DecodeValue(*def, in, rec); !s.ok()) return s;
  // A value must use up its whole message; trailing bytes make it a broken record.
  if (!in.done()) return Broken("extra data after the record");
  out = std::move(rec);
  got = true;
  return absl::OkStatus();
}

absl::Status MetricAgentDataReader::DecodeValue(const TypeDef& def, Cursor& in,
                                                MetricAgentData& out) const {
  bool known = false;
  // Requiring at least one of the three names rejects records with no relation to MetricAgentData.
  // Any of the three that is absent stays zero.
  for (const auto& f : def.Fields) known |= f.Name == "Type" || f.Name == "Name" || f.Name == "Value";
  if (!known) return Broken("record has none of the fields Type, Name and Value");
  int last = -1;
  for (;;) {
    int i = 0;
    if (auto s = NextField(in, def, last, i); !s.ok()) return s;
    if (i < 0) return absl::OkStatus();
    const FieldDef& f = def.Fields[static_cast<size_t>(i)];
    if (f.Name == "Type") {
      // Each known field is matched by name and also by wire type. Bytes are not accepted in place
      // of text, and text is not accepted in place of a number.
      if (f.Id != kUintId) return Broken("field Type is not an unsigned integer");
      uint64_t v = 0;
      if (!in.ReadUint(v)) return Broken("truncated Type");
      // Checked before the narrowing cast, so a Type of 256 is refused instead of wrapping.
      if (v > 255) return Broken(absl::StrCat("Type ", v, " out of range"));
      out.Type = static_cast<MetricAgentDataType>(v);
    } else if (f.Name == "Name" || f.Name == "Value") {
      if (f.Id != kStringId) return Broken(absl::StrCat("field ", f.Name, " is not a text"));
      std::string_view b;
      if (!in.ReadBytes(b)) return Broken(absl::StrCat("truncated ", f.Name));
      (f.Name == "Name" ? out.Name : out.Value).assign(b);
    } else if (auto s = SkipValue(f.Id, in, 1); !s.ok()) {
      return s;
    }
  }
}

absl::Status MetricAgentDataReader::SkipValue(TypeId id, Cursor& in, int depth) const {
  if (depth > kMaxDepth) return Broken("values nested too deeply");
  uint64_t n = 0;
  std::string_view b;
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      // Bool, int, uint and float values are each read as one unsigned number, so one ReadUint
      // skips any of them.
      return in.ReadUint(n) ? absl::OkStatus() : Broken("truncated number");
    case kBytesId:
    case kStringId:
      return in.ReadBytes(b) ? absl::OkStatus() : Broken("truncated text");
    case kComplexId:
      return Broken("complex numbers are not accepted");
    case kInterfaceId:
      return Broken("interface values are not accepted");
    default:
      break;
  }
  const TypeDef* def = types_.Find(id);
  if (def == nullptr) return Broken(absl::StrCat("field of undefined type ", id));
  switch (def->kind) {
    case Kind::kRecord:
      return SkipRecord(*def, in, depth + 1);
    case Kind::kList:
      // Each element takes at least one byte.
      if (!in.ReadUint(n) || n > in.left()) return Broken("bad list count");
      for (uint64_t k = 0; k < n; ++k) {
        if (auto s = SkipValue(def->Elem, in, depth + 1); !s.ok()) return s;
      }
      return absl::OkStatus();
    case Kind::kMap:
      // Each map entry is a key plus a value, at least two bytes, so the count may be at most half
      // of the bytes left.
      if (!in.ReadUint(n) || n > in.left() / 2) return Broken("bad map count");
      for (uint64_t k = 0; k < n; ++k) {
        if (auto s = SkipValue(def->Key, in, depth + 1); !s.ok()) return s;
        if (auto s = SkipValue(def->Elem, in, depth + 1); !s.ok()) return s;
      }
      return absl::OkStatus();
  }
  return Broken("unknown kind");
}

// Uses the same delta numbering as DecodeValue, with `last` starting at -1 for each record. Nested
// records raise the depth through SkipValue.
absl::Status MetricAgentDataReader::SkipRecord(const TypeDef& def, Cursor& in, int depth) const {
  int last = -1;
  for (;;) {
    int i = 0;
    if (auto s = NextField(in, def, last, i); !s.ok()) return s;
    if (i < 0) return absl::OkStatus();
    if (auto s = SkipValue(def.Fields[static_cast<size_t>(i)].Id, in, depth); !s.ok()) return s;
  }
}

}  // namespace zq::agents::common::gob
