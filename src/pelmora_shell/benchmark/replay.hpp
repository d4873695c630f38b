#pragma once
// The savings replay: each recorded request of a past session sent through
// the engine again, with no model call, and priced by the provider's cache
// accounting (cost.hpp). The arms: `without` (the requests as recorded),
// `with` (the engine's lossless and code transforms; only when `standard` is
// on, else the recorded list itself), when asked for `recovery` (large tool
// output hidden behind handles as the proxy's recovery mode does, a fetch
// round trip charged where the agent went on to use hidden text), and, with
// replay profiles, `full` (the agent's shipped default: compaction of a long
// history, then the engine as its profile says; a fetch charged where the
// agent relied on hidden or compacted-away text).
//
// What the engines and the compactor set aside (elided code bodies, hidden
// tool output, compacted-away tool results) lives in a throw-away tenant
// store in a private temporary folder, sealed with a key only the open store
// holds; close() (or the destructor) removes the folder.

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "pelmora_shell/benchmark/cost.hpp"
#include "pelmora_shell/benchmark/evidence.hpp"
#include "pelmora_shell/benchmark/profiles.hpp"
#include "pelmora_shell/benchmark/sent.hpp"

namespace brindlecoast::service::engine {
class Engine;
}
namespace brindlecoast::service::storage {
class Store;
}
namespace brindlecoast::service::durable {
class DurableState;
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

// The compactor's arguments for the `full` arm of an agent's session: the
// proxy's own for that agent's route (Claude Code on the Messages API,
// every other agent on the Responses API), with `limits` as the launcher
// hands them to the proxy. Limits and sizes are in the compactor's own
// estimate of the whole prompt, as the proxy measures them; the cold
// trigger, the client's window and the write price are the proxy's. A name
// other than soft, hard, pause, keep_recent and min_drop, or a value that
// is not a whole number of 0 or more, is InvalidValue.
brindlecoast::service::compaction::ApplyOptions compaction_options(const brindlecoast::core::JsonObject& limits,
                                                                   std::string_view agent);

// The compactor's estimate of the prompt outside the message list (the
// system prompt and tool schemas the transcript does not keep):
// `overhead` provider tokens at the estimated tokens per provider token of
// the message list (`visible` estimated for `tokens` provider tokens; the
// compaction module's EST_PER_TOKEN for an empty list), and at most
// OUTSIDE_MOST.
std::int64_t outside_estimate(std::int64_t overhead, std::int64_t visible, std::int64_t tokens);

// What the last session cost, for the benchmarks: the texts tokenised (one
// per distinct billable text), the future-terms entries computed for the
// recovery and full arms, and the seconds spent inside the engines' and
// the compactor's own calls.
struct SessionStats {
  std::size_t tokenised = 0;
  std::size_t futures_computed = 0;
  std::size_t futures_long_computed = 0;
  std::size_t requests = 0;
  double engine_seconds = 0;
  double compactor_seconds = 0;
  // The requests (counted from 0) at which the `full` arm built a new
  // compacted head.
  std::vector<std::size_t> compacted_at;
};

// The most bytes of compacted-away text the full arm writes to its store
// in one call.
inline constexpr std::size_t STORE_PIECE_BYTES = std::size_t{256} << 10;

// The full arm's store for its compactor: stores in `durable`, under the
// replay's tenant and for the compactor's handle lifetime, the texts of
// `table` whose handles are not in `stored` (those kept so far in the
// session), each once, in calls of about `piece_bytes` of text, and adds
// the handles kept to `stored`. Returns what one call of store_elisions
// with the whole table would have: its handles, in order, up to the first
// new text the store had no room for. What the store raises goes to the
// caller.
std::vector<std::string> store_compacted(brindlecoast::service::durable::DurableState& durable,
                                         std::unordered_set<std::string>& stored,
                                         const brindlecoast::service::compaction::Table& table,
                                         std::size_t piece_bytes = STORE_PIECE_BYTES);

class Replay {
 public:
  // `profiles` turns the `full` arm on. `compaction`, a launcher compaction
  // value ("soft=250000,hard=600000,pause=300"), gives its limits; without
  // profiles it also turns the arm on with every feature for both agents.
  Replay(brindlecoast::core::JsonObject tuning, brindlecoast::core::JsonObject tables, bool code_on,
         double budget_ms = 250, bool recovery = false, bool standard = true,
         std::optional<Profiles> profiles = std::nullopt, std::optional<std::string> compaction = std::nullopt);
  ~Replay();
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // One session: the per-arm counters and the tokens saved per change
  // encoding (the `full` arm's when it runs, else the `with` arm's).
  // Nothing carries over from one session to the next but the `with` and
  // `recovery` engines' own memory.
  // `stop`, asked before each request, ends the session with Interrupted.
  std::pair<Counters, Counters> session(const std::vector<Recorded>& requests,
                                        const std::function<bool()>& stop = {});
  // The same for a session read one request at a time: it holds no more of
  // the session than the requests its look-ahead for the evidence an agent
  // relied on reaches (none beyond the one replayed without the recovery
  // and full arms). What `next` raises ends the session.
  std::pair<Counters, Counters> session_from(const RequestSource& next, const std::function<bool()>& stop = {});

  // Replaces the store with a new, empty one in a new folder.
  void _open_store();
  // Closes the store and removes its folder; again: nothing.
  void close() noexcept;

  bool grant() const { return grant_; }
  bool recovery_on() const { return recovery_ != nullptr; }
  bool full_on() const { return profiles_.has_value(); }
  const std::optional<Profiles>& profiles() const { return profiles_; }
  // The last session's profile, and the full arm's compaction limits.
  const std::optional<Profile>& profile() const { return profile_; }
  const brindlecoast::core::JsonObject& limits() const { return limits_; }
  // The time a compaction is decided at when a request has none recorded;
  // the system's wall clock unless replaced. Must outlive the replay.
  void set_clock(const brindlecoast::core::Clock& clock) { clock_ = &clock; }
  const SessionStats& stats() const { return stats_; }
  const std::filesystem::path& tmp() const { return tmp_; }
  brindlecoast::service::storage::Store& store() { return *store_; }

 private:
  void recovery_turn(const Recorded& request, const Messages& messages, const RequestTerms& terms, Sizer& sizer,
                     std::optional<Messages>& prev, std::int64_t prev_total, const _Needed& needed,
                     std::unordered_set<std::string>& evaluated, Counters& result, const brindlecoast::core::Json& body,
                     WireFacts& facts);
  void full_turn(const Recorded& request, const Messages& messages, const RequestTerms& terms, Sizer& sizer,
                 std::optional<Messages>& prev, std::int64_t prev_total, const _Needed& needed,
                 std::unordered_set<std::string>& evaluated, Counters& result, Bodies& bodies, WireFacts& facts);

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
  // The full arm: on with profiles; its engine, compactor, carried tokens
  // and savings are renewed for every session.
  std::optional<Profiles> profiles_;
  std::optional<Profile> profile_;
  brindlecoast::core::JsonObject limits_;
  std::unique_ptr<brindlecoast::service::engine::Engine> full_;
  std::unique_ptr<brindlecoast::service::compaction::Compactor> compactor_;
  brindlecoast::service::compaction::ApplyOptions compaction_;
  std::int64_t carry_ = 0;
  Counters full_encodings_;
  const brindlecoast::core::Clock* clock_ = &brindlecoast::core::system_clock();
  SessionStats stats_;
  // The handles of compacted-away texts the store kept in this session.
  std::unordered_set<std::string> stored_;
};

}  // namespace pelmora_shell::benchmark
