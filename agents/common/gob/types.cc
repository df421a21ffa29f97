/*
 * Encodes and decodes type definitions and keeps a per-stream table of them. Both directions use
 * the same nested-record shape: a run of field-number deltas, each followed by its value, ending
 * in a zero byte. Numbering restarts at -1 inside every nested record. AppendTypeDef writes a body
 * as a wrapper, then the kind's record, its common part and, for records, the field list.
 * DecodeTypeDef reads that shape back through RecordReader, ReadComposite and the read helpers,
 * refusing any field it does not know. TypeTable holds definitions by id, limiting which ids are
 * allowed and how many.
 */
#include "agents/common/gob/types.h"

#include <utility>

#include "absl/strings/str_cat.h"

namespace zq::agents::common::gob {
namespace {

// Writes the fields of one record in field order, each as its number's
// delta from the previous one; the caller appends the zero that ends it.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) {}
  void Field(int number) {
    // Skipped fields only widen the delta: writing field 0 and then field 2 emits 1 and then 2.
    AppendUint(out_, static_cast<uint64_t>(number - last_));
    last_ = number;
  }
  void End() { out_.push_back('\0'); }

 private:
  std::string& out_;
  int last_ = -1;
};

void AppendCommon(std::string& out, std::string_view name, TypeId id) {
  RecordWriter w(out);
  // An empty name and a zero id are left out, like zero values, and the reader leaves those
  // members at their defaults.
  if (!name.empty()) {
    w.Field(0);
    AppendBytes(out, name);
  }
  if (id != 0) {
    w.Field(1);
    AppendInt(out, id);
  }
  w.End();
}

// Reads the field numbers of one record: Next gives the next field number,
// or -1 at the record's end.
class RecordReader {
 public:
  explicit RecordReader(Cursor& in) : in_(in) {}
  absl::Status Next(int& number) {
    uint64_t delta = 0;
    if (!in_.ReadUint(delta)) return absl::InvalidArgumentError("truncated type definition");
    // A zero delta ends the record, since a field number never repeats.
    if (delta == 0) {
      number = -1;
      return absl::OkStatus();
    }
    // The first test keeps the int cast from wrapping a huge delta. The second caps the running
    // number at 16, above the largest field number any definition here uses, which is 3.
    if (delta > 16 || last_ + static_cast<int>(delta) > 16) {
      return absl::InvalidArgumentError("bad field number in type definition");
    }
    last_ += static_cast<int>(delta);
    number = last_;
    return absl::OkStatus();
  }

 private:
  Cursor& in_;
  int last_ = -1;
};

absl::Status ReadText(Cursor& in, std::string& out) {
  std::string_view b;
  if (!in.ReadBytes(b)) return absl::InvalidArgumentError("truncated name in type definition");
  // The name is copied out because the view lives only as long as the cursor's input.
  out.assign(b);
  return absl::OkStatus();
}

absl::Status ReadId(Cursor& in, TypeId& out) {
  if (!in.ReadInt(out)) return absl::InvalidArgumentError("truncated id in type definition");
  return absl::OkStatus();
}

// A type's common part and a field definition have the same shape: a name
// (field 0) and a type id (field 1). `what` names the record in errors.
absl::Status ReadNameAndId(Cursor& in, std::string& name, TypeId& id, const char* what) {
  RecordReader r(in);
  for (;;) {
    int f = 0;
    if (auto s = r.Next(f); !s.ok()) return s;
    if (f < 0) return absl::OkStatus();
    absl::Status s;
    if (f == 0) {
      s = ReadText(in, name);
    } else if (f == 1) {
      s = ReadId(in, id);
    } else {
      // An unknown field is refused rather than skipped: the form of its value is unknown, so the
      // rest of the body could not be read.
      s = absl::InvalidArgumentError(std::string("unknown field of ") + what);
    }
    if (!s.ok()) return s;
  }
}

absl::Status ReadCommon(Cursor& in, TypeDef& out) {
  return ReadNameAndId(in, out.Name, out.Id, "a type's common part");
}

absl::Status ReadField(Cursor& in, FieldDef& out) {
  return ReadNameAndId(in, out.Name, out.Id, "a field definition");
}

absl::Status ReadFieldList(Cursor& in, std::vector<FieldDef>& out) {
  uint64_t n = 0;
  // Every field definition takes at least one byte, so a count beyond what
  // is left is a lie; nothing is reserved for it before that check.
  if (!in.ReadUint(n) || n > in.left()) {
    return absl::InvalidArgumentError("bad field count in type definition");
  }
  // Resizing happens only after the count was checked against the bytes left.
  out.resize(n);
  for (auto& f : out) {
    if (auto s = ReadField(in, f); !s.ok()) return s;
  }
  return absl::OkStatus();
}

// The body of a record, list or map definition, its kind already known.
absl::Status ReadComposite(Cursor& in, TypeDef& out) {
  RecordReader r(in);
  for (;;) {
    int f = 0;
    if (auto s = r.Next(f); !s.ok()) return s;
    if (f < 0) return absl::OkStatus();
    absl::Status s;
    if (f == 0) {
      // What field 1 means depends on out.kind, so DecodeTypeDef must set the kind before calling
      // this.
      s = ReadCommon(in, out);
    } else if (out.kind == Kind::kRecord && f == 1) {
      s = ReadFieldList(in, out.Fields);
    } else if (out.kind == Kind::kList && f == 1) {
      s = ReadId(in, out.Elem);
    } else if (out.kind == Kind::kMap && f == 1) {
      s = ReadId(in, out.Key);
    } else if (out.kind == Kind::kMap && f == 2) {
      s = ReadId(in, out.Elem);
    } else {
      s = absl::InvalidArgumentError("unknown field in type definition");
    }
    if (!s.ok()) return s;
  }
}

}  // namespace

// Each nested record gets its own RecordWriter because numbering restarts inside it, while def
// keeps counting the wrapper's fields. For a record, the wrapper's field 2 goes out as delta 3,
// then the inner field 0 as delta 1.
void AppendTypeDef(std::string& out, const TypeDef& t) {
  RecordWriter def(out);
  switch (t.kind) {
    case Kind::kRecord: {
      def.Field(2);
      RecordWriter rec(out);
      rec.Field(0);
      AppendCommon(out, t.Name, t.Id);
      // A record with no fields leaves out field 1; decoding then leaves Fields empty, so the
      // round trip still compares equal.
      if (!t.Fields.empty()) {
        rec.Field(1);
        AppendUint(out, t.Fields.size());
        for (const auto& f : t.Fields) {
          // Field entries have the same shape as the common part: name, then id, each entry closed
          // by its own zero.
          RecordWriter fw(out);
          if (!f.Name.empty()) {
            fw.Field(0);
            AppendBytes(out, f.Name);
          }
          if (f.Id != 0) {
            fw.Field(1);
            AppendInt(out, f.Id);
          }
          fw.End();
        }
      }
      rec.End();
      break;
    }
    case Kind::kList: {
      def.Field(1);
      RecordWriter list(out);
      list.Field(0);
      AppendCommon(out, t.Name, t.Id);
      if (t.Elem != 0) {
        list.Field(1);
        AppendInt(out, t.Elem);
      }
      list.End();
      break;
    }
    case Kind::kMap: {
      def.Field(3);
      RecordWriter map(out);
      map.Field(0);
      AppendCommon(out, t.Name, t.Id);
      if (t.Key != 0) {
        map.Field(1);
        AppendInt(out, t.Key);
      }
      if (t.Elem != 0) {
        map.Field(2);
        AppendInt(out, t.Elem);
      }
      map.End();
      break;
    }
  }
  // The wrapper's closing zero follows the one that closes the kind's record.
  def.End();
}

absl::Status DecodeTypeDef(Cursor& in, TypeDef& out) {
  // Reset so nothing from an earlier decode stays in the members this body leaves out.
  out = TypeDef{};
  RecordReader r(in);
  int f = 0;
  if (auto s = r.Next(f); !s.ok()) return s;
  switch (f) {
    case 1:
      out.kind = Kind::kList;
      break;
    case 2:
      out.kind = Kind::kRecord;
      break;
    case 3:
      out.kind = Kind::kMap;
      break;
    case 0:
      return absl::InvalidArgumentError("array types are not accepted");
    case -1:
      return absl::InvalidArgumentError("empty type definition");
    default:
      return absl::InvalidArgumentError("custom-encoded types are not accepted");
  }
  if (auto s = ReadComposite(in, out); !s.ok()) return s;
  int end = 0;
  // The wrapper must end right after the kind's record; a second kind field is refused here.
  if (auto s = r.Next(end); !s.ok()) return s;
  if (end != -1) return absl::InvalidArgumentError("type definition with more than one kind");
  // Any byte after the wrapper's end is refused, so one definition must fill the whole message
  // body.
  if (!in.done()) return absl::InvalidArgumentError("extra data after type definition");
  return absl::OkStatus();
}

absl::Status TypeTable::Define(TypeId id, TypeDef def) {
  // Checks run in order: reserved id, then duplicate, then a full table. Once kMaxTypes ids are
  // stored, even a valid new id is refused.
  if (id < kFirstUserId) return absl::InvalidArgumentError(absl::StrCat("reserved type id ", id));
  if (types_.count(id) != 0) return absl::InvalidArgumentError(absl::StrCat("type id ", id, " defined twice"));
  if (types_.size() >= kMaxTypes) return absl::ResourceExhaustedError("too many type definitions");
  types_.emplace(id, std::move(def));
  return absl::OkStatus();
}

const TypeDef* TypeTable::Find(TypeId id) const {
  auto it = types_.find(id);
  // The pointer stays valid across later Define calls, since std::map insertion does not move
  // entries. Clear invalidates it.
  return it == types_.end() ? nullptr : &it->second;
}

}  // namespace zq::agents::common::gob
