/*
 * Collects stack samples keyed by their location ids plus labels and adds up the values of equal
 * keys. It then writes them as gzipped profile.proto bytes. AddSample turns each address into a
 * location id through LocationFor. Encode then writes the sample types, samples, mappings,
 * locations, functions and string table, followed by the time and period fields. Strings are
 * interned only inside Encode, so every index is known before the table is written.
 */
#include "agents/prof/profile_builder.h"

#include <fmt/format.h>

#include "agents/prof/proto_writer.h"
#include "agents/prof/symbols.h"
#include "api-client/gzip.h"

namespace zq::agents::prof {
namespace {

// Field numbers of profile.proto.
enum ProfileField { kSampleType = 1, kSample, kMapping, kLocation, kFunction, kStringTable };
enum { kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11, kPeriod = 12 };

}  // namespace

ProfileBuilder::ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType, int64_t period)
    : sampleTypes_(std::move(sampleTypes)), periodType_(std::move(periodType)), period_(period) {}

uint64_t ProfileBuilder::LocationFor(uintptr_t addr) {
  // The size is read before the insert, so ids are dense and start at 1: the first new address
  // gets 1 and the second gets 2. A repeated address keeps its earlier id.
  auto [it, added] = locationByAddr_.try_emplace(addr, locationByAddr_.size() + 1);
  return it->second;
}

void ProfileBuilder::AddSample(std::span<const uintptr_t> stack, std::span<const int64_t> values, bool leafIsPC,
                               const std::vector<std::pair<std::string, std::string>>& labels) {
  SampleKey key;
  key.labels = labels;
  for (size_t i = 0; i < stack.size(); ++i) {
    uintptr_t a = stack[i];
    // Zero entries add no location, so they shorten the stored stack.
    if (a == 0) continue;
    // A return address points after the call; the call itself is one byte
    // before it, which keeps the address inside the calling function.
    if (!(leafIsPC && i == 0)) a -= 1;
    key.locations.push_back(LocationFor(a));
  }
  // A new key starts with an empty sum. Keys compare by locations and then by labels, so one stack
  // with different labels stays two samples.
  auto& sum = samples_[key];
  // The sum grows to the longest value list seen. For example, {5,2} followed by {3} gives {8,2}.
  if (sum.size() < values.size()) sum.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) sum[i] += values[i];
}

absl::StatusOr<std::string> ProfileBuilder::Encode() {
  // Index 0 is the empty string. The first new text, for example "cpu", gets index 1.
  std::vector<std::string> strings{""};
  std::map<std::string, uint64_t> stringIndex{{"", 0}};
  auto str = [&](const std::string& s) {
    auto [it, added] = stringIndex.try_emplace(s, strings.size());
    if (added) strings.push_back(s);
    return it->second;
  };
  ProtoWriter out;
  for (const auto& t : sampleTypes_) {
    ProtoWriter vt;
    vt.Int(1, str(t.type));
    vt.Int(2, str(t.unit));
    out.Bytes(kSampleType, vt.str());
  }
  for (const auto& [key, values] : samples_) {
    ProtoWriter s;
    s.Packed(1, key.locations);
    std::vector<uint64_t> vs;
    // A negative value becomes its two's-complement varint, which an int64 reader decodes back to
    // the same negative number.
    for (int64_t v : values) vs.push_back(static_cast<uint64_t>(v));
    // Zero values must stay: a packed list keeps them.
    if (!vs.empty()) {
      ProtoWriter inner;
      for (uint64_t v : vs) inner.Varint(v);
      s.Bytes(2, inner.str());
    }
    for (const auto& [k, v] : key.labels) {
      ProtoWriter l;
      l.Int(1, str(k));
      l.Int(2, str(v));
      s.Bytes(3, l.str());
    }
    out.Bytes(kSample, s.str());
  }
  const std::vector<Mapping> maps = ExecutableMappings();
  for (size_t i = 0; i < maps.size(); ++i) {
    ProtoWriter m;
    // Mapping ids are 1-based positions in maps, the same numbering the location loop uses below.
    m.Int(1, i + 1);
    m.Int(2, maps[i].start);
    m.Int(3, maps[i].limit);
    m.Int(4, maps[i].offset);
    m.Int(5, str(maps[i].file));
    m.Bool(7, true);  // has_functions: the names are in this profile
    out.Bytes(kMapping, m.str());
  }
  // Builds a fresh symbol list from the executable on every Encode.
  const Symbols syms;
  std::map<std::string, uint64_t> functionIds;
  std::vector<std::string> functionNames;
  // Iterates in address order, not id order, so each location writes its id explicitly.
  for (const auto& [addr, id] : locationByAddr_) {
    ProtoWriter loc;
    loc.Int(1, id);
    for (size_t i = 0; i < maps.size(); ++i) {
      // The first mapping that contains the address wins. With no match, no mapping id is written.
      if (addr >= maps[i].start && addr < maps[i].limit) {
        loc.Int(2, i + 1);
        break;
      }
    }
    loc.Int(3, addr);
    std::string name = syms.Name(addr);
    // An address without a symbol is named by its hex text, for example "0x401a2f", so each
    // unknown address gets its own function.
    if (name.empty()) name = fmt::format("0x{:x}", addr);
    // Functions are deduplicated by name, so two addresses inside one function share one function
    // id.
    auto [fit, added] = functionIds.try_emplace(name, functionNames.size() + 1);
    if (added) functionNames.push_back(name);
    ProtoWriter line;
    line.Int(1, fit->second);
    loc.Bytes(4, line.str());
    out.Bytes(kLocation, loc.str());
  }
  for (size_t i = 0; i < functionNames.size(); ++i) {
    ProtoWriter f;
    f.Int(1, i + 1);
    f.Int(2, str(functionNames[i]));
    // The same text serves as both the name and the system name.
    f.Int(3, str(functionNames[i]));
    out.Bytes(kFunction, f.str());
  }
  // The string table must hold every index used, so it is written last,
  // after everything above has added its texts.
  ProtoWriter tail;
  // Int leaves out zero, so a builder whose SetTime was never called writes no time or duration.
  tail.Int(kTimeNanos, static_cast<uint64_t>(timeNanos_));
  tail.Int(kDurationNanos, static_cast<uint64_t>(durationNanos_));
  {
    ProtoWriter pt;
    pt.Int(1, str(periodType_.type));
    pt.Int(2, str(periodType_.unit));
    tail.Bytes(kPeriodType, pt.str());
  }
  tail.Int(kPeriod, static_cast<uint64_t>(period_));
  // The period type names were interned just above, so the table is built only now.
  ProtoWriter table;
  for (const auto& s : strings) table.Bytes(kStringTable, s);
  // Repeated fields may appear in any order in protobuf, so the table can follow the samples and
  // the scalar tail can come last.
  return api_client::Gzip(out.str() + table.str() + tail.str(), -1);
}

}  // namespace zq::agents::prof
