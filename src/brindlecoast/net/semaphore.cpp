/*
 * Hands out permits on one loop, parking each waiting task on a timer that doubles as its deadline
 * and its wake-up call. release passes a permit directly to the first waiter and cancels its
 * timer; acquire then tells a grant from a timeout by the granted flag.
 */
#include "brindlecoast/net/semaphore.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace brindlecoast::net {

namespace asio = boost::asio;

// Lives in the frame of the waiting acquire while the queue holds a bare pointer to it, so it must
// leave the queue before that frame ends.
struct Semaphore::Waiter {
  explicit Waiter(const Executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  bool granted = false;
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void Semaphore::Permit::release() noexcept {
  if (!owner_) return;
  Semaphore* owner = owner_;
  owner_ = nullptr;
  // A permit object holds exactly one taken permit, so this cannot be an
  // over-release.
  owner->release();
}

Semaphore::Semaphore(std::size_t permits) : capacity_(permits), available_(permits) {
  if (permits == 0) throw std::invalid_argument("a semaphore needs at least one permit");
}

Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  if (available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return Permit(this);
}

Task<std::optional<Semaphore::Permit>> Semaphore::acquire(Duration timeout) {
  if (auto permit = try_acquire()) co_return permit;
  Waiter waiter(co_await asio::this_coro::executor);
  // Adding a huge duration such as Duration::max() to the current time would overflow, so waits
  // beyond a year get no real deadline.
  if (timeout > std::chrono::hours(24 * 365)) {
    waiter.wake.expires_at(asio::steady_timer::time_point::max());
  } else {
    waiter.wake.expires_after(timeout);
  }
  waiters_.push_back(&waiter);
  boost::system::error_code ec;
  co_await waiter.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A granted waiter was already taken off the queue by release. The flag decides, not ec, so a
  // permit granted after the timer expired but before this task resumed is not lost.
  if (!waiter.granted) {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
  }
  const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (cancelled) {
    // No Permit object exists yet, so the granted permit must be passed on by hand or it would be
    // lost.
    if (waiter.granted) release();
    throw boost::system::system_error(asio::error::operation_aborted, "semaphore wait");
  }
  if (!waiter.granted) co_return std::nullopt;
  co_return Permit(this);
}

void Semaphore::release() {
  if (!waiters_.empty()) {
    // Hand the permit straight to the first waiter: it counts as taken.
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    // available_ stays unchanged, so no other task can take the permit before the waiter resumes.
    first->granted = true;
    first->wake.cancel();
    return;
  }
  if (available_ >= capacity_) throw std::logic_error("semaphore released too many times");
  ++available_;
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // With no real deadline acquire either returns a permit or throws on cancellation, so the
  // optional holds a value.
  auto guard = co_await semaphore_.acquire(Duration::max());
  co_return std::move(*guard);
}

}  // namespace brindlecoast::net
