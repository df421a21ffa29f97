#include "core/sync/hand_off.h"

namespace zq::core::sync::detail {

constinit thread_local ThreadHandOffs t_handOffs;

Holder::~Holder() {
  // A thread's holders go when it ends; its list must not name them then.
  if (!listed_) return;
  for (Holder** p = &t_handOffs.listed; *p != nullptr; p = &(*p)->next_) {
    if (*p == this) {
      *p = next_;
      break;
    }
  }
}

void Holder::List() {
  if (listed_) return;
  listed_ = true;
  next_ = t_handOffs.listed;
  t_handOffs.listed = this;
}

void FlushThread() {
  // Each holder leaves the list before it sends: a send that waits on a
  // full queue may be followed by more items, which list it again.
  while (Holder* h = t_handOffs.listed) {
    t_handOffs.listed = h->next_;
    h->next_ = nullptr;
    h->listed_ = false;
    h->SendHeld();
  }
}

}  // namespace zq::core::sync::detail
