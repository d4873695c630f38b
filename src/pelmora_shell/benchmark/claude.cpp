// Claude Code transcripts: the requests of a session's main conversation,
// and the record both readers produce.

#include <unordered_set>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/errors.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "pelmora_shell/benchmark/lines.hpp"

namespace pelmora_shell::benchmark {

namespace core = brindlecoast::core;
using core::Json;
using core::JsonArray;
using core::JsonObject;

Json Recorded::to_json() const {
  JsonArray sent;
  sent.reserve(items.size());
  for (const auto& item : items) sent.push_back(*item);
  return Json::object({{"agent", agent},
                       {"field", field},
                       {"items", Json(std::move(sent))},
                       {"model", model ? Json(*model) : Json()},
                       {"t", t ? Json(*t) : Json()},
                       {"total", total},
                       {"read", read},
                       {"write", write}});
}

namespace {

bool kept_block(const Json& block) {
  if (!block.is_object()) return false;
  const Json* type = block.find("type");
  if (type == nullptr || !type->is_string()) return false;
  const std::string& name = type->as_string();
  return name == "text" || name == "tool_use" || name == "tool_result";
}

// A member that is absent or null, or a text; anything else makes the line
// one the reader cannot take.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* member = object.find(key);
  if (member == nullptr || member->is_null()) return nullptr;
  if (!member->is_string()) throw core::WrongType("member of another kind");
  return &member->as_string();
}

// The conversation as the client would send it now. Every message but the
// last is frozen and may be shared with records; the last one is held here
// while blocks may still merge into it in place, and the object a record
// takes of it becomes the frozen message when nothing merged since.
class History {
 public:
  bool empty() const { return !tail_; }
  bool ends_with_user() const { return tail_ && tail_->at("role").as_string() == "user"; }

  void clear() {
    frozen_.clear();
    tail_.reset();
    taken_.reset();
  }

  void add(const std::string& role, JsonArray blocks) {
    if (tail_ && tail_->at("role").as_string() == role) {
      JsonArray& content = (*tail_)["content"].as_array();
      for (Json& block : blocks) content.push_back(std::move(block));
      taken_.reset();
      return;
    }
    if (tail_) frozen_.push_back(taken_ ? std::move(taken_) : std::make_shared<const Json>(std::move(*tail_)));
    taken_.reset();
    tail_ = Json::object({{"role", role}, {"content", Json(std::move(blocks))}});
  }

  std::vector<std::shared_ptr<const Json>> snapshot() {
    std::vector<std::shared_ptr<const Json>> items;
    items.reserve(frozen_.size() + 1);
    items = frozen_;
    if (!taken_) taken_ = std::make_shared<const Json>(*tail_);
    items.push_back(taken_);
    return items;
  }

 private:
  std::vector<std::shared_ptr<const Json>> frozen_;
  std::optional<Json> tail_;
  // The copy of the tail a record took, while the tail is unchanged.
  std::shared_ptr<const Json> taken_;
};

}  // namespace

RequestSource claude_requests(const std::string& path, std::optional<std::int64_t> max_requests) {
  struct State {
    bool own_transcript;
    std::int64_t limit;
    std::int64_t made = 0;
    History history;
    std::unordered_set<std::string> seen;
    bool seen_without_id = false;
  };
  auto state = std::make_shared<State>(State{is_subagent(path), max_requests.value_or(0)});
  auto take = [state](Json& record, std::optional<Recorded>& out) {
    State& st = *state;
    const bool own_transcript = st.own_transcript;
    History& history = st.history;
    auto& seen = st.seen;
    bool& seen_without_id = st.seen_without_id;
    if (!own_transcript && core::truthy(record.find("isSidechain"))) return true;
    const std::string* type = text_member(record, "type");
    if (type && *type == "system") {
      const Json* subtype = record.find("subtype");
      if (subtype && subtype->is_string() && subtype->as_string() == "compact_boundary") {
        history.clear();
        return true;
      }
    }
    // Claude Code writes a user turn twice: as the "user" record and as
    // the "api-request-blob" record of what was sent, reminders appended,
    // both with the role "user". Only the conversation's own records
    // carry messages, or every tool result would count twice.
    if (type && *type != "user" && *type != "assistant") return true;
    Json* message = record.find("message");
    if (!core::truthy(message)) return true;
    if (!message->is_object()) throw core::WrongType("message of another kind");
    const std::string* role = text_member(*message, "role");
    const std::string* id = text_member(*message, "id");
    const std::string* model = text_member(*message, "model");
    const Json* usage = true_member(*message, "usage", Json::Kind::Object);
    const Json* split = usage ? true_member(*usage, "cache_creation", Json::Kind::Object) : nullptr;
    Json* content = message->find("content");
    if (content && !content->is_string() && core::truthy(*content) && !content->is_array()) {
      throw core::WrongType("content of another kind");
    }
    if (!role || (*role != "user" && *role != "assistant")) return true;

    const bool answered = id ? seen.contains(*id) : seen_without_id;
    if (*role == "assistant" && !answered && usage && !history.empty() && history.ends_with_user()) {
      if (id) {
        seen.insert(*id);
      } else {
        seen_without_id = true;
      }
      Recorded request;
      request.agent = "claude";
      request.field = "messages";
      request.items = history.snapshot();
      if (model) request.model = *model;
      const Json* stamp = record.find("timestamp");
      request.t = _when(stamp ? *stamp : Json());
      const std::int64_t read = count_of(usage->find("cache_read_input_tokens"));
      // Held at the ends of int64 rather than wrapping.
      request.total = core::arith::saturating_add(
          core::arith::saturating_add(count_of(usage->find("input_tokens")), read),
          count_of(usage->find("cache_creation_input_tokens")));
      request.read = read;
      const std::int64_t one_hour = split ? count_of(split->find("ephemeral_1h_input_tokens")) : 0;
      const std::int64_t five_minutes = split ? count_of(split->find("ephemeral_5m_input_tokens")) : 0;
      request.write = one_hour > five_minutes ? WRITE_1H : WRITE_5M;
      out = std::move(request);
      if (st.limit != 0 && ++st.made >= st.limit) return false;
    }

    JsonArray blocks;
    if (content && content->is_string()) {
      blocks.push_back(Json::object({{"type", "text"}, {"text", std::move(content->as_string())}}));
    } else if (content && content->is_array()) {
      for (Json& block : content->as_array()) {
        if (kept_block(block)) blocks.push_back(std::move(block));
      }
    }
    if (blocks.empty()) return true;
    history.add(*role, std::move(blocks));
    return true;
  };
  auto pull = std::make_shared<RequestPull<decltype(take)>>(path, std::move(take));
  return [pull] { return pull->next(); };
}

std::vector<Recorded> requests_of(const std::string& path, std::optional<std::int64_t> max_requests) {
  std::vector<Recorded> result;
  const RequestSource next = claude_requests(path, max_requests);
  while (std::optional<Recorded> request = next()) result.push_back(std::move(*request));
  return result;
}

}  // namespace pelmora_shell::benchmark
