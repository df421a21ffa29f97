// Type definitions of the record stream: the predefined type ids, the
// definitions a stream sends before values of its own types (records, lists
// and maps), their encoding as the writer sends them and their decoding as
// the reader receives them, and the per-stream table of received types.
//
// A definition is itself a record on the wire:
//   definition: 0 array, 1 list, 2 record, 3 map (exactly one present;
//               4 to 6, custom encoders, are never accepted)
//   common:     0 Name (text), 1 Id (signed)
//   record:     0 common, 1 Field (list of {0 Name text, 1 Id signed})
//   list:       0 common, 1 Elem (signed)
//   map:        0 common, 1 Key, 2 Elem (signed)
// Arrays, complex numbers and interface values are left out of what this
// agent exchanges; the reader refuses them rather than guessing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "agents/common/gob/wire.h"

namespace zq::agents::common::gob {

using TypeId = int64_t;

inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;
inline constexpr TypeId kUintId = 3;
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kInterfaceId = 8;
// Ids below this are predefined or reserved; a stream defines its own from
// here up.
inline constexpr TypeId kFirstUserId = 65;

enum class Kind { kRecord, kList, kMap };

struct FieldDef {
  std::string Name;
  TypeId Id = 0;
  bool operator==(const FieldDef&) const = default;
};

struct TypeDef {
  Kind kind = Kind::kRecord;
  std::string Name;
  TypeId Id = 0;
  std::vector<FieldDef> Fields;  // records
  TypeId Key = 0;                // maps
  TypeId Elem = 0;               // lists and maps
  bool operator==(const TypeDef&) const = default;
};

// Appends the definition's body (the part after the negated id).
void AppendTypeDef(std::string& out, const TypeDef& t);

// Decodes one definition body; the cursor must then be at the message end.
absl::Status DecodeTypeDef(Cursor& in, TypeDef& out);

// The types one peer has defined on one stream.
class TypeTable {
 public:
  // More definitions than any sane peer sends on one stream.
  static constexpr size_t kMaxTypes = 1024;

  // Adds the definition received for `id`; refuses reserved ids, ids
  // defined before and an overfull table.
  absl::Status Define(TypeId id, TypeDef def);
  // The definition of a stream-defined id, or null.
  const TypeDef* Find(TypeId id) const;
  void Clear() { types_.clear(); }
  size_t size() const { return types_.size(); }

 private:
  std::map<TypeId, TypeDef> types_;
};

}  // namespace zq::agents::common::gob
