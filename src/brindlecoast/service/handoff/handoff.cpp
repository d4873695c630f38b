/*
 * Turns the history of one request into a single opening text for another agent. primer() splits
 * the items where compaction says the lead ends: the lead's user messages become the quoted task,
 * and the rest goes through summarize(), whose table must be kept by the store before any handle
 * is given out. as_request() wraps a text as one user message. Both find the target's format
 * through api_of(), which asks the agent table.
 */
#include "brindlecoast/service/handoff.hpp"

#include <algorithm>
#include <set>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/service/agent_table.hpp"

namespace brindlecoast::service::handoff {

using core::Json;

namespace {

// The request format a hand-off to `agent` opens with; none for a name the
// table does not know.
dialect::Api api_of(std::string_view agent) {
  const agent_table::Row* row = agent_table::find(agent);
  return row ? row->api : dialect::Api::none;
}

}  // namespace

// The chat and generate_content formats end as nullopt, just like an unknown name, so primer()
// refuses such a target before it reads any item.
std::optional<std::string_view> _shape_of(std::string_view agent) {
  switch (api_of(agent)) {
    case dialect::Api::messages:
      return std::string_view("messages");
    case dialect::Api::responses:
      return std::string_view("input");
    case dialect::Api::chat:
    case dialect::Api::generate_content:
    case dialect::Api::none:
      break;
  }
  return std::nullopt;
}

std::optional<Primer> primer(const Json& body, std::string_view to, const compaction::Store& store) {
  const std::optional<std::string_view> shape = compaction::_shape(body);
  const std::optional<std::string_view> target = _shape_of(to);
  if (!shape || !target) return std::nullopt;
  const std::span<const Json> items = body.at(*shape).as_array();
  const std::size_t lead = compaction::_lead(items, *shape);

  // The task: the user messages of the lead, in order.
  std::string task;
  bool first = true;
  for (const Json& item : items.first(lead)) {
    if (!item.is_object()) continue;
    const Json* role = item.find("role");
    if (!role || !role->is_string() || role->as_string() != "user") continue;
    const Json* content = item.find("content");
    // The separator hangs on `first`, not on whether `task` is empty, so texts "" and "fix it"
    // join as "\n\nfix it"; the strip below removes the blank start.
    if (!first) task += "\n\n";
    first = false;
    task += compaction::_text_of(content ? *content : Json());
  }

  // Positions are counted from 1: with a lead of 2 in 10 items, the summary covers items 3 to 10.
  const compaction::Summary summary =
      compaction::summarize(items.subspan(lead), *shape, static_cast<std::int64_t>(lead) + 1,
                            static_cast<std::int64_t>(items.size()), {}, *target);
  if (!summary.stored.empty()) {
    const std::vector<std::string> kept = store(summary.stored);
    // The set holds views into `kept`, which must therefore outlive it. One missing handle drops
    // the whole primer, since its text would name something that cannot be fetched.
    const std::set<std::string_view> have(kept.begin(), kept.end());
    for (const auto& row : summary.stored) {
      if (!have.contains(row.first)) return std::nullopt;
    }
  }

  Primer out;
  out.text = "This conversation is being continued from ";
  // The source agent is told from the body's shape alone.
  out.text += *shape == "messages" ? "Claude Code" : "Codex";
  const std::string_view trimmed = core::pychars::strip(task);
  if (!trimmed.empty()) {
    out.text += ". The task as the user first gave it:\n\n";
    out.text += trimmed;
    out.text += "\n\n";
  } else {
    out.text += ".\n\n";
  }
  out.text += summary.text;
  out.text += "\n\nContinue from where it left off; the files on disk are current.";
  for (const auto& row : summary.stored) out.handles.push_back(row.first);
  // unique() removes only neighbouring repeats, so the sort must come first: b, a, b becomes a, b,
  // b and then a, b.
  std::sort(out.handles.begin(), out.handles.end());
  out.handles.erase(std::unique(out.handles.begin(), out.handles.end()), out.handles.end());
  return out;
}

Json as_request(std::string_view text, std::string_view to, std::string_view model) {
  if (api_of(to) == dialect::Api::messages) {
    return Json::object(
        {{"model", model},
         {"max_tokens", 4096},
         {"messages", Json::array({Json::object(
                          {{"role", "user"},
                           {"content", Json::array({Json::object({{"type", "text"}, {"text", text}})})}})})}});
  }
  return Json::object(
      {{"model", model},
       {"input", Json::array({Json::object(
                     {{"type", "message"},
                      {"role", "user"},
                      {"content", Json::array({Json::object({{"type", "input_text"}, {"text", text}})})}})})}});
}

}  // namespace brindlecoast::service::handoff
