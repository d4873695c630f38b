#include "brindlecoast/standalone/server/idle_release.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace brindlecoast::standalone::server {

namespace {

// The trim threshold while serving, and during a release (glibc's default).
constexpr int kServingTrimThreshold = 256 << 20;
constexpr int kReleaseTrimThreshold = 128 << 10;
// What a heap keeps of its free top when it trims: glibc's default while
// serving, nothing during a release.
constexpr int kServingTopPad = 128 << 10;
constexpr int kMmapThreshold = 4 << 20;
// The block a worker frees to make its heap trim: at least the 64 KB from
// which glibc's free looks at the heap's top, below the mmap threshold so
// that it comes from that heap.
constexpr std::size_t kTrimBlock = 256 << 10;
// How long a worker waits for the others before it trims anyway: one busy
// with a long call must not hold the rest.
constexpr auto kGatherLimit = std::chrono::milliseconds(20);

void set_trimming([[maybe_unused]] int threshold, [[maybe_unused]] int top_pad) {
#ifdef __GLIBC__
  mallopt(M_TRIM_THRESHOLD, threshold);
  mallopt(M_TOP_PAD, top_pad);
#endif
}

// Frees a block of the calling thread's heap: with the release's threshold
// in force, the heap gives back its free top.
void trim_own_heap() {
#ifdef __GLIBC__
  void* block = std::malloc(kTrimBlock);
  if (block == nullptr) return;
  // Written, so that the pair is not optimised away.
  static_cast<volatile char*>(block)[0] = 0;
  std::free(block);
#endif
}

// The free pages inside every heap and the main heap's top.
void trim_all() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// The workers' meeting point: each trim job waits until every worker holds
// one, so that no thread takes two jobs and each trims its own heap.
struct Gathering {
  explicit Gathering(std::size_t workers) : expected(workers) {}

  void arrive() {
    std::unique_lock lock(mutex);
    if (++arrived >= expected) {
      lock.unlock();
      all_in.notify_all();
      return;
    }
    all_in.wait_for(lock, kGatherLimit, [this] { return arrived >= expected; });
  }

  std::mutex mutex;
  std::condition_variable all_in;
  const std::size_t expected;
  std::size_t arrived = 0;
};

}  // namespace

void hold_heap_between_requests() {
  set_trimming(kServingTrimThreshold, kServingTopPad);
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
#endif
}

struct IdleRelease::State {
  State(net::Executor executor, Options given) : loop(std::move(executor)), options(std::move(given)), trimmed(loop) {}

  net::Executor loop;
  Options options;
  // Notified as each worker's trim ends; `trimming` counts those not ended.
  net::Event trimmed;
  std::size_t trimming = 0;
  // The running release's stop; null while none runs.
  std::unique_ptr<net::CancelSource> running;
  bool stopped = false;
  std::atomic<std::size_t> rounds{0};
};

namespace {

using State = IdleRelease::State;

// Each of `workers` threads of the loop's pool, or of its pool of long
// calls, trims its own heap.
net::Task<void> trim_workers(std::shared_ptr<State> state, std::size_t workers, bool long_calls) {
  auto gathering = std::make_shared<Gathering>(workers);
  state->trimming += workers;
  for (std::size_t worker = 0; worker < workers; ++worker) {
    auto ended = [state] {
      --state->trimming;
      state->trimmed.notify();
    };
    net::spawn(
        state->loop,
        [state, gathering, ended, long_calls]() -> net::Task<void> {
          std::function<void()> trim = [state, gathering] {
            gathering->arrive();
            if (state->options.release_thread) state->options.release_thread();
            trim_own_heap();
          };
          if (long_calls) {
            co_await net::offload_long(std::move(trim));
          } else {
            co_await net::offload(std::move(trim));
          }
          ended();
        },
        [ended](std::exception_ptr) { ended(); });
  }
  while (state->trimming != 0) co_await state->trimmed.wait();
}

// The steps' calls are made apart from their awaits: GCC 12 mishandles
// temporaries in a full expression that suspends.
net::Task<void> release(std::shared_ptr<State> state) {
  if (state->options.release_store) {
    std::function<void()> release_store = state->options.release_store;
    co_await net::offload(std::move(release_store));
  }
  set_trimming(kReleaseTrimThreshold, 0);
  std::exception_ptr failure;
  try {
    co_await trim_workers(state, state->options.workers, false);
    // The threads of long calls (evaluations) grow heaps of their own.
    if (state->options.long_workers > 0) co_await trim_workers(state, state->options.long_workers, true);
    std::function<void()> trim = trim_all;
    co_await net::offload(std::move(trim));
  } catch (...) {
    failure = std::current_exception();
  }
  set_trimming(kServingTrimThreshold, kServingTopPad);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

IdleRelease::IdleRelease(net::Executor loop, Options options)
    : state_(std::make_shared<State>(std::move(loop), std::move(options))) {}

IdleRelease::~IdleRelease() { stop(); }

void IdleRelease::start() {
  if (state_->stopped || state_->running) return;
  state_->running = std::make_unique<net::CancelSource>();
  net::CancelSource& source = *state_->running;
  auto state = state_;
  auto run = [state, &source]() -> net::Task<void> {
    net::Task<void> task = release(state);
    co_await source.run(std::move(task));
    state->running.reset();
    ++state->rounds;
  };
  net::spawn(state_->loop, std::move(run), [state](std::exception_ptr failure) {
    if (!net::is_cancellation(failure)) {
      std::cerr << "pelmora: releasing idle memory failed: " << net::describe(failure) << "\n" << std::flush;
    }
    // The source stays with a stopped release: its task may still be ending.
    if (!state->stopped) state->running.reset();
  });
}

void IdleRelease::stop() {
  state_->stopped = true;
  if (state_->running) state_->running->cancel();
}

std::size_t IdleRelease::rounds() const noexcept { return state_->rounds.load(); }

}  // namespace brindlecoast::standalone::server
