/*
 * Compares each request of a conversation with the one before it and logs where the prompt first
 * changed. fingerprint() reduces a body to a head hash and one hash per message, and cache_ttl()
 * finds the cache lifetime asked for; the caller passes both to PrefixTrace::record(). That method
 * swaps the scope's stored entry under lock_, then works out the differences and the cold
 * prediction from the old entry and writes the line through append() without lock_. Threads share
 * the scope table, while processes meet only at the file lock.
 */
#include "brindlecoast/standalone/prefix_trace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/standalone/trace_line.hpp"

namespace brindlecoast::standalone::prefix_trace {

using core::Json;

namespace {

constexpr std::string_view kBreakpoint = "cache_control";

double wall_clock() {
  return core::system_clock().wall();
}

}  // namespace

std::string short_hash(const Json& value) { return service::engine::message_key(value).substr(0, 12); }

// A body that is not an object still gets a head, the hash of seven nulls, and no messages.
Fingerprint fingerprint(const Json& body) {
  Fingerprint print;
  core::JsonArray head;
  head.reserve(_PREFIX.size());
  const core::JsonObject* object = body.is_object() ? &body.as_object() : nullptr;
  for (const std::string_view key : _PREFIX) {
    const Json* value = object ? object->find(key) : nullptr;
    // An absent member holds its place as null, so the same text moved from "system" to
    // "instructions" changes the head. An absent member and an explicit null give the same hash.
    head.push_back(value ? *value : Json());
  }
  print.head = short_hash(Json(std::move(head)));
  if (!object) return print;
  for (const std::string_view key : _FIELDS) {
    const Json* value = object->find(key);
    // A member of another type is passed over: with "messages" a string and "input" an array, the
    // items of "input" are hashed.
    if (!value || !value->is_array()) continue;
    print.messages.reserve(value->size());
    for (const Json& message : value->as_array()) print.messages.push_back(short_hash(message));
    break;
  }
  return print;
}

std::optional<std::int64_t> cache_ttl(const Json& body) {
  bool any = false;
  bool hour = false;
  // An explicit stack replaces recursion, so deeply nested bodies do not use up the call stack.
  // The pointers lead into `body`, which does not change during the walk.
  std::vector<const Json*> pending;
  if (body.is_object()) {
    for (const std::string_view key : _PREFIX) {
      if (const Json* value = body.find(key)) pending.push_back(value);
    }
    // Unlike fingerprint(), this looks into each of the message members that is present, not only
    // the first array.
    for (const std::string_view key : _FIELDS) {
      if (const Json* value = body.find(key)) pending.push_back(value);
    }
  }
  // Order does not matter: the result depends only on the set of marks.
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      const core::JsonObject& object = value->as_object();
      if (const Json* control = object.find(kBreakpoint); control && control->is_object()) {
        // A missing or empty "ttl" is the provider's five-minute default;
        // only the exact text "1h" means an hour.
        const Json* ttl = control->find("ttl");
        any = true;
        if (ttl && ttl->is_string() && ttl->as_string() == "1h") hour = true;
      }
      // The walk also goes on below an object that carries a mark, since its members may hold
      // further marks.
      for (const auto& member : object) {
        if (member.second.is_object() || member.second.is_array()) pending.push_back(&member.second);
      }
    } else if (value->is_array()) {
      for (const Json& item : value->as_array()) {
        if (item.is_object() || item.is_array()) pending.push_back(&item);
      }
    }
  }
  // One hour mark outweighs any number of five-minute ones.
  if (hour) return 3600;
  if (any) return 300;
  return std::nullopt;
}

// For [a, b, c] and [a, x, c] the result is 1. For [a, b] and [a, b, c] it is 2, the old length,
// which is how a pure append is recognized.
std::size_t _first_change(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  const std::size_t shorter = std::min(before.size(), after.size());
  for (std::size_t i = 0; i < shorter; ++i) {
    if (before[i] != after[i]) return i;
  }
  return shorter;
}

PrefixTrace::PrefixTrace(std::string path, std::int64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}

std::size_t PrefixTrace::scopes() const {
  std::lock_guard guard(lock_);
  return last_.size();
}

Json PrefixTrace::record(std::string_view scope, const Fingerprint& inbound, const Fingerprint& outbound,
                         const std::optional<std::string>& model, std::optional<std::int64_t> ttl,
                         std::optional<double> now) {
  const double at = now.value_or(wall_clock());
  std::shared_ptr<const Entry> prev;
  std::optional<double> then_same_model;
  {
    // The new entry is filled before the lock is taken, so copying the fingerprints does not hold
    // up other threads.
    auto entry = std::make_shared<Entry>();
    entry->inbound = inbound;
    entry->outbound = outbound;
    entry->then = at;
    std::lock_guard guard(lock_);
    const std::string key(scope);
    auto found = last_.find(key);
    if (found != last_.end()) {
      prev = found->second.entry;
      entry->models = prev->models;
      // Read before the time of this request overwrites it below; afterwards the gap for this
      // model would be 0.
      if (auto same = entry->models.find(model); same != entry->models.end()) then_same_model = same->second;
    }
    entry->models[model] = at;
    if (found != last_.end()) {
      found->second.entry = std::move(entry);
    } else {
      // A known scope keeps its place in order_ when it is updated, so eviction goes by first
      // insertion and not by last use. The 513th scope pushes out the first; if that one returns,
      // it starts without a predecessor.
      order_.push_back(key);
      last_.emplace(key, Slot{std::move(entry), std::prev(order_.end())});
      if (last_.size() > MAX_SCOPES) {
        last_.erase(order_.front());
        order_.pop_front();
      }
    }
  }

  core::JsonObject line;
  line.set("t", std::round(at * 1000.0) / 1000.0);
  line.set("scope", Json(core::text::slice(scope, 0, 12)));
  line.set("model", model ? Json(*model) : Json());
  line.set("messages", static_cast<std::int64_t>(inbound.messages.size()));
  line.set("ttl", ttl ? Json(*ttl) : Json());
  // The first request of a scope has nothing to compare with, so its line ends after "ttl".
  if (prev) {
    const double gap = at - prev->then;
    const std::size_t client_at = _first_change(prev->inbound.messages, inbound.messages);
    const bool client_head = inbound.head != prev->inbound.head;
    Json cold;
    // The first cause that applies wins, so the order matters: once the cache has expired, changes
    // to the text no longer explain a miss. With none of them `cold` stays null. Changes on the
    // optimizer's side do not enter here; they show only in the pelmora_ members.
    if (!ttl) {
      cold = "no_cache";
    } else if (gap > static_cast<double>(*ttl)) {
      cold = "idle";
    } else if (!then_same_model || at - *then_same_model > static_cast<double>(*ttl)) {
      cold = "model";
    } else if (client_head) {
      cold = "client_head";
    } else if (client_at < prev->inbound.messages.size()) {
      cold = "client_history";
    }
    // Rounded for the line only; the comparisons above use the exact gap.
    line.set("gap", std::round(gap * 10.0) / 10.0);
    line.set("cold", std::move(cold));
    line.set("prev_messages", static_cast<std::int64_t>(prev->inbound.messages.size()));
    line.set("client_changed_at", static_cast<std::int64_t>(client_at));
    line.set("pelmora_changed_at",
             static_cast<std::int64_t>(_first_change(prev->outbound.messages, outbound.messages)));
    line.set("client_head_changed", client_head);
    line.set("pelmora_head_changed", outbound.head != prev->outbound.head);
  }
  Json result(std::move(line));
  // The result is ignored, so a file error does not reach the caller. As lock_ is no longer held,
  // lines of simultaneous requests may land in another order than their entries were stored.
  append(trace_line(result) + "\n");
  return result;
}

bool PrefixTrace::append(const std::string& line) const {
  // The lock is taken on the open file itself. A writer that locked a file
  // another one has just rotated away sees that the path names another file
  // now and starts over on it, so only the file at the path is ever rotated
  // or written, and a fresh file is never rotated twice in a row.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const core::Descriptor file(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (file.get() < 0) return false;
    while (::flock(file.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return false;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(file.get(), &held) != 0) return false;
    // The path is looked up only after the lock is held, because the file may have been renamed
    // while this writer waited.
    if (::stat(path_.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    // The size is checked before the write, so a file of exactly max_bytes_ still takes one more
    // line and may end up longer by that line.
    if (held.st_size > max_bytes_) {
      // The rename replaces an earlier ".1". The next round then creates a new file at the path
      // and locks that one.
      if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) return false;
      continue;
    }
    for (;;) {
      const ssize_t written = ::write(file.get(), line.data(), line.size());
      // An interrupted call that returns -1 has written nothing, so repeating it cannot double the
      // line.
      if (written < 0 && errno == EINTR) continue;
      return written == static_cast<ssize_t>(line.size());
    }
  }
  // Reached when 16 rounds in a row met a moved or rotated file; the line is then dropped instead
  // of the request waiting on.
  return false;
}

std::shared_ptr<PrefixTrace> trace() {
  static std::mutex current_lock;
  static std::shared_ptr<PrefixTrace> current;
  const char* env = std::getenv("PELMORA_PREFIX_TRACE");
  // Only unset and empty mean off here; a value such as "off" would be taken as a file name.
  if (!env || !*env) return nullptr;
  std::lock_guard guard(current_lock);
  // A new path drops this reference to the old trace, and the scope table starts empty, so the
  // next request of each conversation has no predecessor.
  if (!current || current->path() != env) current = std::make_shared<PrefixTrace>(env);
  return current;
}

}  // namespace brindlecoast::standalone::prefix_trace
