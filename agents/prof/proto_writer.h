// ProtoWriter: the few protocol-buffer wire forms the profile format needs
// (varints, length-delimited fields, packed repeated integers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zq::agents::prof {

class ProtoWriter {
 public:
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // A varint field; zero values are left out, as proto3 does.
  void Int(int field, uint64_t v) {
    if (v == 0) return;
    Varint(static_cast<uint64_t>(field) << 3);
    Varint(v);
  }
  void Bool(int field, bool v) { Int(field, v ? 1 : 0); }
  void Bytes(int field, std::string_view b) {
    Varint((static_cast<uint64_t>(field) << 3) | 2);
    Varint(b.size());
    out_.append(b);
  }
  void Packed(int field, const std::vector<uint64_t>& vs) {
    if (vs.empty()) return;
    ProtoWriter inner;
    for (uint64_t v : vs) inner.Varint(v);
    Bytes(field, inner.out_);
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

}  // namespace zq::agents::prof
