#pragma once
// The savings replay: each recorded request of a past session sent through
// the engine again, with no model call, and priced by the provider's cache
// accounting (cost.hpp). The arms here: `without` (the requests as recorded),
// `with` (the engine's lossless and code transforms; only when `standard` is
// on, else the recorded list itself) and, when asked for, `recovery` (large
// tool output hidden behind handles as the proxy's recovery mode does, a
// fetch round trip charged where the agent went on to use hidden text).
//
// What the engines set aside (elided code bodies) lives in a throw-away
// tenant store in a private temporary folder, sealed with a key only the
// open store holds; close() (or the destructor) removes the folder.

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "pelmora_shell/benchmark/cost.hpp"
#include "pelmora_shell/benchmark/evidence.hpp"

namespace brindlecoast::service::engine {
class Engine;
}
namespace brindlecoast::service::storage {
class Store;
}

namespace pelmora_shell::benchmark {

inline constexpr std::string_view REPLAY_TENANT = "replay";

// A replay asked to stop between two requests (an interrupt or a
// termination request); the caller closes the replay, which removes its
// store, before it ends as the signal would.
class Interrupted : public brindlecoast::core::Error {
 public:
  Interrupted() : Error("replay interrupted") {}
};

class Replay {
 public:
  Replay(brindlecoast::core::JsonObject tuning, brindlecoast::core::JsonObject tables, bool code_on,
         double budget_ms = 250, bool recovery = false, bool standard = true);
  ~Replay();
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // One session: the per-arm counters and the tokens the `with` arm saved
  // per change encoding. Nothing carries over from one session to the next
  // but the `with` engine's own memory.
  // `stop`, asked before each request, ends the session with Interrupted.
  std::pair<Counters, Counters> session(const std::vector<Recorded>& requests,
                                        const std::function<bool()>& stop = {});

  // Replaces the store with a new, empty one in a new folder.
  void _open_store();
  // Closes the store and removes its folder; again: nothing.
  void close() noexcept;

  bool grant() const { return grant_; }
  bool recovery_on() const { return recovery_ != nullptr; }
  const std::filesystem::path& tmp() const { return tmp_; }
  brindlecoast::service::storage::Store& store() { return *store_; }

 private:
  void recovery_turn(const Recorded& request, const Messages& messages, const RequestTerms& terms, Sizer& sizer,
                     std::optional<Messages>& prev, std::int64_t prev_total, const _Needed& needed,
                     std::unordered_set<std::string>& evaluated, Counters& result);

  bool grant_;
  std::filesystem::path tmp_;
  std::unique_ptr<brindlecoast::service::storage::Store> store_;
  std::unique_ptr<brindlecoast::service::engine::Engine> engine_;
  std::unique_ptr<brindlecoast::service::engine::Engine> recovery_;
  bool standard_;
  brindlecoast::core::JsonObject tuning_;
  brindlecoast::core::JsonObject tables_;
  bool code_on_;
  double budget_ms_;
};

}  // namespace pelmora_shell::benchmark
