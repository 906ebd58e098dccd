/*
 * Admits request bytes against one shared counter: a reservation asks only for its growth but
 * passes its whole new size, which decides whether the last sixteenth is open to it.
 */
#include "http/body_budget.h"

namespace sablenote::http {

bool BodyBudget::fits(std::size_t bytes) const {
  const std::size_t limit = bytes <= kSmallBody ? limit_ : limit_ - limit_ / 16;
  return bytes <= limit && used() <= limit - bytes;
}

bool BodyBudget::take(std::size_t bytes, std::size_t bodySize) {
  const std::size_t limit = bodySize <= kSmallBody ? limit_ : limit_ - limit_ / 16;
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Testing bytes > limit first keeps limit - bytes from wrapping; a failed exchange reloads
    // used, so each retry tests the current count.
    if (bytes > limit || used > limit - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool BodyReservation::growTo(std::size_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_->take(bytes - held_, bytes)) return false;
  held_ = bytes;
  return true;
}

void BodyReservation::release() {
  if (held_ == 0) return;
  budget_->give(held_);
  held_ = 0;
}

}  // namespace sablenote::http
