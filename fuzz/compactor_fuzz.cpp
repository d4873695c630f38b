// fuzz-deps: pelmora_compaction
// Compactor.apply on histories of both request shapes: a JSON body as given,
// or one built from the bytes (typed prompts, notes, tool steps with outputs
// of many sizes, parallel calls, context messages). It never fails; the
// client's body stays as it was; every handle the sent body names is in
// what the store kept; a tool result the client sent after its call goes
// out after it; and the next turn replays the same head byte for byte.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "brindlecoast/service/compaction.hpp"
#include "fuzz_support.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
namespace compaction = brindlecoast::service::compaction;

class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  bool more() const { return at_ < data_.size(); }
  unsigned next() { return more() ? static_cast<unsigned char>(data_[at_++]) : 0; }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

Json build(Bytes& in) {
  const bool messages = (in.next() & 1) == 0;
  JsonArray items;
  int call = 0;
  const auto text = [](unsigned seed, unsigned length) {
    std::string out;
    const char* words[] = {"error: failed ", "ok ", "src/a.py ", "exit code 1\n", "Traceback\n", "é ", "\\ud800 "};
    while (out.size() < length) out += words[(seed + out.size()) % 7];
    return out;
  };
  const auto message = [&](const std::string& role, const std::string& content) {
    if (messages) return Json::object({{"role", role}, {"content", content}});
    return Json::object({{"type", "message"}, {"role", role}, {"content", content}});
  };
  items.push_back(message("user", "the task"));
  for (int step = 0; in.more() && step < 60; ++step) {
    const unsigned op = in.next();
    const unsigned size = in.next() * 8;
    switch (op % 6) {
      case 0:
        items.push_back(message("user", text(op, 20 + size % 300)));
        break;
      case 1:
        items.push_back(message("assistant", text(op, 10 + size % 200)));
        break;
      case 2:
        items.push_back(message(op & 8 ? "system" : "developer", "context " + std::to_string(op)));
        break;
      default: {
        // One step of one or two calls, then their results.
        const int calls = op % 6 == 5 ? 2 : 1;
        std::vector<std::string> ids;
        JsonArray uses;
        for (int c = 0; c < calls; ++c) {
          ids.push_back("call_" + std::to_string(call++));
          const Json input = Json::object({{"command", "ls " + std::to_string(op)}});
          if (messages) {
            uses.push_back(
                Json::object({{"type", "tool_use"}, {"id", ids.back()}, {"name", "Bash"}, {"input", input}}));
          } else {
            items.push_back(Json::object({{"type", "function_call"},
                                          {"call_id", ids.back()},
                                          {"name", "shell"},
                                          {"arguments", brindlecoast::core::dumps(input)}}));
          }
        }
        if (messages) items.push_back(Json::object({{"role", "assistant"}, {"content", Json(std::move(uses))}}));
        JsonArray results;
        for (const std::string& id : ids) {
          if (messages) {
            results.push_back(Json::object(
                {{"type", "tool_result"}, {"tool_use_id", id}, {"content", text(op, size)}, {"is_error", (op & 16) != 0}}));
          } else {
            items.push_back(
                Json::object({{"type", "function_call_output"}, {"call_id", id}, {"output", text(op, size)}}));
          }
        }
        if (messages) items.push_back(Json::object({{"role", "user"}, {"content", Json(std::move(results))}}));
      }
    }
  }
  return Json::object({{"model", "m"}, {messages ? "messages" : "input", Json(std::move(items))}});
}

// The handles the text names in the marker's form.
std::set<std::string> handles_in(const std::string& text) {
  std::set<std::string> out;
  const std::string marker = "[pelmora:tool h=";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const std::string handle = text.substr(at + marker.size(), 24);
    if (handle.size() == 24 && handle.find_first_not_of("0123456789abcdef") == std::string::npos &&
        text.compare(at + marker.size() + 24, 1, "]") == 0) {
      out.insert(handle);
    }
  }
  return out;
}

// Call ids in the order their calls and results appear: each result id
// paired with whether its call came before it.
std::map<std::string, bool> results_after_calls(const Json& history) {
  std::set<std::string> called;
  std::map<std::string, bool> results;
  for (const Json& item : history.as_array()) {
    if (!item.is_object()) continue;
    const Json* type = item.find("type");
    if (type && type->is_string()) {
      const Json* id = item.find("call_id");
      if (!id || !id->is_string()) continue;
      if (type->as_string() == "function_call") called.insert(id->as_string());
      if (type->as_string() == "function_call_output") results.emplace(id->as_string(), called.contains(id->as_string()));
      continue;
    }
    const Json* content = item.find("content");
    if (!content || !content->is_array()) continue;
    for (const Json& block : content->as_array()) {
      if (!block.is_object()) continue;
      const Json* kind = block.find("type");
      if (!kind || !kind->is_string()) continue;
      if (kind->as_string() == "tool_use" && block.find("id") && block.at("id").is_string()) {
        called.insert(block.at("id").as_string());
      }
      if (kind->as_string() == "tool_result" && block.find("tool_use_id") && block.at("tool_use_id").is_string()) {
        const std::string& id = block.at("tool_use_id").as_string();
        results.emplace(id, called.contains(id));
      }
    }
  }
  return results;
}

void check(const Json& body, bool well_formed) {
  std::map<std::string, std::string> kept;
  compaction::ApplyOptions o;
  o.soft = o.hard = 200;
  o.keep_recent = 100;
  o.min_drop = 50;
  o.now = 1000;
  o.store = [&kept](const compaction::Table& table) {
    std::vector<std::string> answer;
    for (const auto& [handle, text] : table) {
      kept[handle] = text;
      answer.push_back(handle);
    }
    return answer;
  };
  compaction::Compactor compactor;
  const std::string before = brindlecoast::core::dumps(body);
  const compaction::Applied first = compactor.apply(body, "s", o);
  fuzz::expect(brindlecoast::core::dumps(body) == before);
  if (!first.body) return;
  const std::string sent = brindlecoast::core::dumps(*first.body);
  for (const std::string& handle : handles_in(sent)) fuzz::expect(kept.contains(handle));
  const std::optional<std::string_view> shape = compaction::_shape(body);
  fuzz::expect(shape.has_value());
  const std::string key(*shape);
  // Built histories keep each step's results right after its calls, so no
  // valid cut separates them; a given body may be shaped otherwise.
  if (well_formed) {
    const auto client = results_after_calls(body.at(key));
    for (const auto& [id, after] : results_after_calls(first.body->at(key))) {
      const auto found = client.find(id);
      fuzz::expect(found != client.end());
      if (found->second) fuzz::expect(after);
    }
  }
  // The next turn of the same conversation goes out with the same head.
  Json next = body;
  next.as_object()[key].as_array().push_back(Json::object({{"role", "assistant"}, {"content", "done"}}));
  o.soft = o.hard = 100'000'000;
  o.now = 1010;
  const compaction::Applied second = compactor.apply(next, "s", o);
  fuzz::expect(second.body.has_value());
  fuzz::expect(brindlecoast::core::dumps(second.body->at(key).at(0)) ==
               brindlecoast::core::dumps(first.body->at(key).at(0)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  if (const std::optional<Json> given = fuzz::json_of_bytes(bytes);
      given && given->is_object() && compaction::_shape(*given)) {
    check(*given, false);
    return 0;
  }
  Bytes in(bytes);
  check(build(in), true);
  return 0;
}
