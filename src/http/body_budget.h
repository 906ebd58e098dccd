// BodyBudget: the bytes that request bodies may hold in memory at once, over the whole process.
//
// A request takes bytes as its body arrives, one step ahead of it, and gives them back when it
// ends, however it ends: a BodyReservation does both. A handler may take more for what it makes
// from the body. One atomic counter shared by every lane: a request with a body touches it once
// per step; a request without a body never does. The last sixteenth of
// the budget is kept for small bodies (kSmallBody bytes or fewer), so that large uploads filling
// the budget do not starve the small forms of ordinary users. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

namespace sablenote::http {

class BodyBudget {
 public:
  static constexpr std::size_t kSmallBody = 64 * 1024;

  // `limit` bytes in all; 0 refuses every body.
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` if they fit in what is left, for a body of `bodySize` bytes in all (which decides
  // whether the part kept for small bodies is open to it); false (nothing taken) otherwise.
  bool take(std::size_t bytes, std::size_t bodySize);
  // Whether take(bytes, bytes) would succeed now; takes nothing.
  bool fits(std::size_t bytes) const;
  // Gives back bytes that take() gave.
  void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The bytes that one request holds from a budget, given back on destruction. Move-only.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget& budget) : budget_(&budget) {}
  ~BodyReservation() { release(); }
  BodyReservation(BodyReservation&& other) noexcept : budget_(other.budget_), held_(other.held_) {
    other.held_ = 0;
  }
  BodyReservation& operator=(BodyReservation&&) = delete;
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Holds at least `bytes` in all, taking the difference from the budget; false when it does not
  // fit (what was held stays held).
  bool growTo(std::size_t bytes);
  // Gives everything back.
  void release();
  std::size_t held() const { return held_; }
  const BodyBudget& budget() const { return *budget_; }

 private:
  BodyBudget* budget_;
  std::size_t held_ = 0;
};

}  // namespace sablenote::http
