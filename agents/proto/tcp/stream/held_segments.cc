#include "agents/proto/tcp/stream/held_segments.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory_resource>
#include <set>
#include <vector>

#include "agents/proto/pcap/pkt/payload_pool.h"

namespace zq::agents::proto::tcp::stream {
namespace {

using pcap::pkt::PacketTime;
using pcap::pkt::PayloadPool;
using pcap::pkt::TcpPacket;

std::atomic<uint64_t> g_charged{0};

// A store whose peak stays below this many segments keeps its memory when
// it empties: reordering on a live path holds a few segments at a time.
constexpr size_t kKeptSegments = 64;

// The header the payload pool puts before each buffer, its allocator's
// overhead, and the tree node and arrival slot of a segment here.
constexpr uint64_t kPayloadOverhead = 128;
constexpr uint64_t kSegmentOverhead = sizeof(TcpPacket) + 96;

}  // namespace

// The types live inside Store: their names are this file's only.
struct HeldSegments::Store {
  // One held segment. The key (Seq) never changes while it is in the tree;
  // the rest may (a longer repeat replaces the payload).
  struct Entry {
    mutable TcpPacket packet;
    mutable uint64_t arrival = 0;  // its place in the arrival order
    mutable uint32_t charge = 0;
  };

  struct BySeq {
    using is_transparent = void;
    bool operator()(const Entry& a, const Entry& b) const { return SeqBefore(a.packet.Seq, b.packet.Seq); }
    bool operator()(const Entry& a, uint32_t b) const { return SeqBefore(a.packet.Seq, b); }
    bool operator()(uint32_t a, const Entry& b) const { return SeqBefore(a, b.packet.Seq); }
  };

  // The arrival order of the held segments, for since(): a ring of arrival
  // times with a flag per slot, the front always a segment still held.
  // Segments arrive in capture order, so the front is the earliest.
  class Arrivals {
   public:
    uint64_t Push(PacketTime t) {
      if (count_ == ring_.size()) grow();
      ring_[(head_ + count_) & (ring_.size() - 1)] = {t, true};
      ++count_;
      return base_ + count_ - 1;
    }
    void Leave(uint64_t arrival) {
      ring_[(head_ + (arrival - base_)) & (ring_.size() - 1)].held = false;
      while (count_ > 0 && !ring_[head_].held) {
        head_ = (head_ + 1) & (ring_.size() - 1);
        --count_;
        ++base_;
      }
    }
    PacketTime Front() const { return ring_[head_].t; }
    PacketTime TimeOf(uint64_t arrival) const { return ring_[(head_ + (arrival - base_)) & (ring_.size() - 1)].t; }
    size_t Slots() const { return count_; }
    // Empties the ring; a small one keeps its memory.
    void Reset() {
      if (ring_.size() > 256) ring_ = {};
      head_ = 0;
      count_ = 0;
      base_ = 0;
    }

   private:
    struct Slot {
      PacketTime t{};
      bool held = false;
    };
    void grow() {
      std::vector<Slot> bigger(std::max<size_t>(16, ring_.size() * 2));
      for (size_t i = 0; i < count_; ++i) bigger[i] = ring_[(head_ + i) & (ring_.size() - 1)];
      ring_ = std::move(bigger);
      head_ = 0;
    }
    std::vector<Slot> ring_;  // a power of two in size
    size_t head_ = 0;
    size_t count_ = 0;
    uint64_t base_ = 0;  // the arrival number of the slot at head_
  };

  std::pmr::unsynchronized_pool_resource pool;
  std::pmr::set<Entry, BySeq> tree{&pool};
  Arrivals arrivals;
  size_t peak = 0;
};

HeldSegments::HeldSegments() = default;

HeldSegments::~HeldSegments() { Clear(); }

uint64_t HeldSegments::ChargeOf(size_t payload) {
  uint64_t buffer = 0;
  if (payload > 0) {
    const int cls = PayloadPool::ClassOf(payload);
    buffer = (cls < PayloadPool::kClasses ? PayloadPool::ClassSize(cls) : payload) + kPayloadOverhead;
  }
  return buffer + kSegmentOverhead;
}

PacketTime HeldSegments::since() const { return store_->arrivals.Front(); }

const TcpPacket& HeldSegments::front() const { return store_->tree.begin()->packet; }

uint32_t HeldSegments::end() const {
  // The last segment by Seq need not end last (overlaps are kept): the
  // highest end among them all. Only asked when the connection ends.
  const auto& tree = store_->tree;
  uint32_t end = SeqEnd(tree.begin()->packet);
  for (const Store::Entry& e : tree) {
    if (SeqBefore(end, SeqEnd(e.packet))) end = SeqEnd(e.packet);
  }
  return end;
}

void HeldSegments::Hold(const TcpPacket& p) {
  if (!store_) store_ = std::make_unique<Store>();
  Store& s = *store_;
  const uint64_t charge = ChargeOf(p.Payload.size());
  // Behind the last or before the first (a sender's segments in order,
  // or in reverse) needs no search: the tree's ends are at hand.
  auto it = s.tree.end();
  if (s.tree.empty() || SeqBefore(std::prev(it)->packet.Seq, p.Seq)) {
  } else if (SeqBefore(p.Seq, s.tree.begin()->packet.Seq)) {
    it = s.tree.begin();
  } else {
    it = s.tree.lower_bound(p.Seq);
  }
  if (it != s.tree.end() && it->packet.Seq == p.Seq) {
    if (!SeqBefore(SeqEnd(it->packet), SeqEnd(p))) return;  // a repeat of what is held
    // The longer one replaces it; it keeps its place in the arrival order.
    bytes_ += p.Payload.size() - it->packet.Payload.size();
    charged_ += charge - it->charge;
    g_charged.fetch_add(charge - it->charge, std::memory_order_relaxed);
    it->packet = pcap::pkt::SavedCopy(p);
    it->charge = uint32_t(charge);
    return;
  }
  Store::Entry e{pcap::pkt::SavedCopy(p), s.arrivals.Push(p.Timestamp), uint32_t(charge)};
  s.tree.insert(it, std::move(e));
  ++count_;
  s.peak = std::max(s.peak, count_);
  bytes_ += p.Payload.size();
  charged_ += charge;
  g_charged.fetch_add(charge, std::memory_order_relaxed);
}

TcpPacket HeldSegments::PopFront() {
  Store& s = *store_;
  auto it = s.tree.begin();
  TcpPacket p = std::move(it->packet);
  s.arrivals.Leave(it->arrival);
  charged_ -= it->charge;
  g_charged.fetch_sub(it->charge, std::memory_order_relaxed);
  bytes_ -= p.Payload.size();
  s.tree.erase(it);
  --count_;
  if (count_ == 0) {
    release(true);
  } else if ((s.peak > 4 * kKeptSegments && count_ < s.peak / 4) || s.arrivals.Slots() > 2 * count_ + 1024) {
    compact();
  }
  return p;
}

void HeldSegments::compact() {
  // What is left moves to a store of its size, and the memory of the peak
  // (or of the arrival slots of segments long gone) goes back.
  Store& s = *store_;
  auto fresh = std::make_unique<Store>();
  using Entry = Store::Entry;
  std::vector<const Entry*> byArrival;
  byArrival.reserve(count_);
  for (const Entry& e : s.tree) byArrival.push_back(&e);
  std::sort(byArrival.begin(), byArrival.end(), [](const Entry* a, const Entry* b) { return a->arrival < b->arrival; });
  for (const Entry* e : byArrival) e->arrival = fresh->arrivals.Push(s.arrivals.TimeOf(e->arrival));
  for (const Entry& e : s.tree) fresh->tree.insert(fresh->tree.end(), Entry{std::move(e.packet), e.arrival, e.charge});
  fresh->peak = count_;
  store_ = std::move(fresh);
}

void HeldSegments::Clear() {
  if (charged_ > 0) g_charged.fetch_sub(charged_, std::memory_order_relaxed);
  count_ = 0;
  bytes_ = 0;
  charged_ = 0;
  release(false);
}

void HeldSegments::release(bool keepSmall) {
  if (!store_) return;
  if (keepSmall && store_->peak <= kKeptSegments) {
    store_->tree.clear();
    store_->arrivals.Reset();
    return;
  }
  store_.reset();
}

uint64_t HeldCharged() { return g_charged.load(std::memory_order_relaxed); }

}  // namespace zq::agents::proto::tcp::stream
