// The history of a stretch as one stream of events, the readers of tool calls
// that go with it, and tool output as a person reads it.

#include <unordered_map>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/service/compaction/summary.hpp"

namespace brindlecoast::service::compaction {

namespace {

namespace pychars = core::pychars;
using core::Json;
using core::JsonObject;

// A scalar or an array answers nullptr just as a missing key does, so a caller tests one pointer
// whatever kind of value it holds.
const Json* member(const Json& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

// A null pointer and a value of another kind compare as unequal, so the result of a lookup can be
// passed in unchecked.
bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// What a result needs from its call: the result item itself carries just the id, so name and
// arguments wait here until it arrives.
struct Call {
  std::optional<std::string> name;
  JsonObject args;
};

// Calls by id. An id is compared as its wire form, so ids of any kind pair up,
// and a missing id pairs with a missing (or null) one.
class Calls {
 public:
  // A second call under the same id replaces the first, so a result is paired with the latest call
  // read before it.
  void remember(const Json* id, std::optional<std::string> name, JsonObject args) {
    calls_[key(id)] = Call{std::move(name), std::move(args)};
  }
  // Copies and leaves the entry in place, so a second result for the same id gets the same name
  // and arguments. An unknown id gives a result without a name or arguments.
  ToolResult answer(const Json* id) const {
    ToolResult result;
    if (const auto found = calls_.find(key(id)); found != calls_.end()) {
      result.name = found->second.name;
      result.args = found->second.args;
    }
    return result;
  }

 private:
  // The wire form keeps the quotes of a text, so the id "7" and the number 7 stay two different
  // keys.
  static std::string key(const Json* id) { return id == nullptr ? "null" : core::dumps(*id); }
  std::unordered_map<std::string, Call> calls_;
};

// The holder must be an object, which both readers have checked. A name that is not a text is
// turned into one; a missing or null name stays unset, and _action words that as "tool".
std::optional<std::string> name_of(const Json& holder) {
  const Json* name = holder.find("name");
  if (name == nullptr || name->is_null()) return std::nullopt;
  return value_text(*name);
}

// The mark is looked for before the role, so an earlier summary that comes back as a user message
// is filed as previous and not as a person's words. A text without the mark from a role other than
// user or assistant is dropped.
void text_event(std::vector<Event>& out, std::string_view role, std::string text) {
  if (text.find(MARK) != std::string::npos) {
    out.push_back(Event{Event::Kind::previous, std::move(text), {}});
  } else if (role == "user") {
    // What _typed leaves decides the kind: with nothing left the whole original text becomes a
    // notice, otherwise just the typed part is kept. This is why text is not moved before the
    // test.
    std::string typed = _typed(text);
    if (typed.empty()) {
      out.push_back(Event{Event::Kind::notice, std::move(text), {}});
    } else {
      out.push_back(Event{Event::Kind::human, std::move(typed), {}});
    }
  } else if (role == "assistant") {
    out.push_back(Event{Event::Kind::note, std::move(text), {}});
  }
}

void messages_item(const Json& item, Calls& calls, std::vector<Event>& out) {
  const Json* role_value = item.find("role");
  if (!is_text(role_value, "user") && !is_text(role_value, "assistant")) return;
  const std::string_view role = role_value->as_string();
  const Json* content = item.find("content");
  // Content may be one text or a list of blocks; other kinds, and blank texts, add no event.
  if (content == nullptr) return;
  if (content->is_string()) {
    if (!pychars::is_blank(content->as_string())) text_event(out, role, content->as_string());
    return;
  }
  if (!content->is_array()) return;
  for (const Json& block : content->as_array()) {
    if (!block.is_object()) continue;
    const Json* type = block.find("type");
    if (type == nullptr || !type->is_string()) continue;
    const std::string& kind = type->as_string();
    if (kind == "text") {
      const Json* t = block.find("text");
      if (t != nullptr && t->is_string() && !pychars::is_blank(t->as_string())) text_event(out, role, t->as_string());
    } else if (kind == "tool_use") {
      const Json* input = block.find("input");
      // Stays empty when the input is missing or falsy, such as null or an empty text.
      JsonObject args;
      if (input != nullptr && input->is_object()) {
        args = input->as_object();
      } else if (core::truthy(input)) {
        // Not a mapping: kept whole, as the Responses reading keeps a raw input.
        args.set("input", *input);
      }
      // A call adds no event of its own. It shows up in the stream through its result, so a call
      // that was never answered leaves no trace there.
      calls.remember(block.find("id"), name_of(block), std::move(args));
    } else if (kind == "tool_result") {
      // Finds calls from earlier items or earlier blocks, which is why the items have to be read
      // in their order.
      ToolResult result = calls.answer(block.find("tool_use_id"));
      const Json* inner = block.find("content");
      result.text = inner == nullptr ? std::string() : _text_of(*inner);
      result.error = core::truthy(block.find("is_error"));
      out.push_back(Event{Event::Kind::result, {}, std::move(result)});
    }
  }
}

// A function call's arguments text through the strict reader: an object as
// it is, any other value or a text that is not JSON (NaN included) under
// "input".
JsonObject parsed_arguments(const std::string& raw) {
  // For example {"path":"a"} gives the member path, [1] gives input holding the list, and a broken
  // {"path": gives input holding that raw text.
  std::optional<Json> value = core::try_strict_loads(raw);
  JsonObject args;
  if (!value) {
    args.set("input", raw);
  } else if (value->is_object()) {
    args = std::move(value->as_object());
  } else {
    args.set("input", std::move(*value));
  }
  return args;
}

// An item without a type counts as a message; one whose type is not a text is skipped.
void responses_item(const Json& item, Calls& calls, std::vector<Event>& out) {
  const Json* type = item.find("type");
  if (type != nullptr && !type->is_string()) return;
  const std::string_view kind = type == nullptr ? std::string_view("message") : std::string_view(type->as_string());
  if (kind == "message") {
    const Json* content = item.find("content");
    std::string text = content == nullptr ? std::string() : _text_of(*content);
    if (pychars::is_blank(text)) return;
    const Json* role = item.find("role");
    // Without a readable role the text still goes to text_event, which then keeps it just when it
    // carries the mark.
    const std::string_view r = role != nullptr && role->is_string() ? std::string_view(role->as_string()) : "";
    text_event(out, r, std::move(text));
  } else if (kind == "function_call" || kind == "custom_tool_call") {
    // The two kinds of call keep their input under different members, and just the arguments text
    // of a function_call is parsed; a custom call's input is kept whole.
    const Json* raw = item.find(kind == "function_call" ? "arguments" : "input");
    JsonObject args;
    if (kind == "function_call" && raw != nullptr && raw->is_string()) {
      args = parsed_arguments(raw->as_string());
    } else {
      // A missing member is stored as null, so the arguments have an input member even then.
      args.set("input", raw == nullptr ? Json() : *raw);
    }
    calls.remember(item.find("call_id"), name_of(item), std::move(args));
  } else if (kind == "function_call_output" || kind == "custom_tool_call_output") {
    ToolResult result = calls.answer(item.find("call_id"));
    const Json* output = item.find("output");
    if (output != nullptr) result.text = output->is_string() ? output->as_string() : _text_of(*output);
    out.push_back(Event{Event::Kind::result, {}, std::move(result)});
  }
}

}  // namespace

// The table of calls lives for one pass, so a result whose call lies before the given items comes
// out without name and arguments. A shape other than "messages" is read as Responses items.
std::vector<Event> _events(std::span<const Json> items, std::string_view shape) {
  std::vector<Event> out;
  Calls calls;
  const bool messages = shape == "messages";
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    if (messages) {
      messages_item(item, calls, out);
    } else {
      responses_item(item, calls, out);
    }
  }
  return out;
}

// The first file key holding a text decides, even when that text is empty. The keys after them are
// tried in the listed order and must give something that is not blank.
std::string _target(const JsonObject& args) {
  for (const std::string_view key : _FILE_KEYS) {
    const Json* value = args.find(key);
    if (value != nullptr && value->is_string()) return value->as_string();
  }
  for (const std::string_view key : {"command", "cmd", "pattern", "query", "url", "input"}) {
    const Json* value = args.find(key);
    if (value == nullptr) continue;
    // A command given as a list is joined with spaces: ["git", "status"] gives "git status".
    if (value->is_array()) {
      std::string joined;
      bool first = true;
      for (const Json& element : value->as_array()) {
        if (!first) joined += ' ';
        first = false;
        joined += value_text(element);
      }
      if (!pychars::is_blank(joined)) return joined;
    } else if (value->is_string() && !pychars::is_blank(value->as_string())) {
      return value->as_string();
    }
  }
  return {};
}

// The first row with a hint inside the lowered name wins, so the order of _ACTIONS matters and a
// hint must be in lower case to match. A name that no hint fits is returned with its own capitals.
std::string _action(std::optional<std::string_view> name) {
  if (!name || name->empty()) return "tool";
  const std::string low = core::unicode::lower(*name);
  for (const Action& row : _ACTIONS) {
    for (const std::string_view hint : row.hints) {
      // An empty hint would be found in every name, hence the test before the search.
      if (!hint.empty() && low.find(hint) != std::string::npos) return std::string(row.verb);
    }
  }
  return std::string(*name);
}

// ---- Tool output ------------------------------------------------------------------

namespace {

// The flag, not out.empty(), tells whether a line came before: an empty first line followed by "a"
// must give a line feed and then "a".
void add_line(std::string& out, bool& any, std::string_view line) {
  if (any) out += '\n';
  out.append(line);
  any = true;
}

// The exit status of a one-line command record, in decimal: its "exit_code"
// when that is an integer (of any size).
std::optional<std::string> record_status(const JsonObject& record) {
  const Json* code = record.find("exit_code");
  if (code == nullptr) return std::nullopt;
  if (code->is_int64()) return std::to_string(code->as_int());
  if (code->kind() == Json::Kind::BigInt) return code->as_bigint().decimal();
  return std::nullopt;
}

}  // namespace

// Builds two texts in one pass: readable for quoting, scan for the search for errors. A record
// {"exit_code":2,"output":"a"} gives the lines "exit code 2" and "a" in readable, and "failed:
// exit code 2" and "a" in scan. The output of a record that did not fail goes to readable alone,
// so words about errors in it are not searched.
Plain _plain(std::string_view text) {
  Plain out;
  bool any_readable = false;
  bool any_scan = false;
  std::size_t last_scan = 0;  // where the last line of `scan` starts
  const auto to_scan = [&](std::string_view line) {
    if (any_scan) out.scan += '\n';
    // Taken after the separator is added, so the text from here on is exactly the last line.
    last_scan = out.scan.size();
    out.scan.append(line);
    any_scan = true;
  };
  pychars::for_each_line(text, [&](std::string_view line, std::size_t) {
    const std::string_view s = pychars::strip(line);
    // A cheap test that spares ordinary lines the parser. A line that passes it but does not
    // parse, or has no output text, is treated as ordinary below.
    if (s.starts_with('{') && s.find("\"output\"") != std::string_view::npos) {
      std::optional<Json> value = core::try_strict_loads(s);
      const Json* output = value ? member(*value, "output") : nullptr;
      if (output != nullptr && output->is_string()) {
        const std::optional<std::string> status = record_status(value->as_object());
        // A record without an integer exit_code does not count as failed.
        const bool failed = status && *status != "0";
        if (failed) {
          add_line(out.readable, any_readable, "exit code " + *status);
          to_scan("failed: exit code " + *status);
        }
        pychars::for_each_line(output->as_string(), [&](std::string_view piece, std::size_t) {
          if (failed) to_scan(piece);
          add_line(out.readable, any_readable, piece);
        });
        // Leaves the callback for this line; the walk goes on with the next one.
        return;
      }
    }
    add_line(out.readable, any_readable, line);
    // The heading and the line right after it become one line in scan, "Script error: boom", so
    // the message is found together with its heading. A blank line in between is appended itself
    // and so prevents the joining. The readable text keeps both lines.
    if (any_scan && !s.empty() && pychars::strip(std::string_view(out.scan).substr(last_scan)) == "Script error:") {
      out.scan.resize(last_scan);
      out.scan += "Script error: ";
      out.scan.append(s);
      return;
    }
    to_scan(line);
  });
  return out;
}

}  // namespace brindlecoast::service::compaction
