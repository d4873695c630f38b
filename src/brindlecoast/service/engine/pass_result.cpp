// Change records: their typed form inside the engine and the JSON form in
// which they leave it.

#include "brindlecoast/service/engine/pass_result.hpp"

#include <utility>

#include "brindlecoast/service/engine.hpp"

namespace brindlecoast::service::engine {

// Turns a pass's JSON change record into the typed form and writes it back out as labelled JSON.
// The leading three members become fields only when they stand first, in order and with the right
// types; otherwise `extra` takes the whole object and `leading` tells `labelled` to write no
// separate counts.
ChangeRecord ChangeRecord::from_json(Json record, std::size_t position) {
  ChangeRecord out;
  out.position = position;
  core::JsonObject& members = record.as_object();
  const Json* encoding = members.find("encoding");
  // Copied before `members` can be moved away, so a record in another order still has its kind for
  // the label.
  if (encoding && encoding->is_string()) out.encoding = encoding->as_string();
  const Json* carried = members.find(CARRIED);
  out.carried = carried && carried->is_bool() && carried->as_bool();
  const bool leading = members.size() >= 3 && members.item(0).first == "encoding" &&
                       members.item(0).second.is_string() && members.item(1).first == "before_tokens" &&
                       members.item(1).second.is_int64() && members.item(2).first == "after_tokens" &&
                       members.item(2).second.is_int64();
  if (!leading) {
    out.leading = false;
    out.extra = std::move(members);
    return out;
  }
  out.before_tokens = members.item(1).second.as_int();
  out.after_tokens = members.item(2).second.as_int();
  if (members.size() > 3) {
    out.extra.reserve(members.size() - 3);
    std::size_t index = 0;
    for (auto& [name, value] : members) {
      // Moves only values from the fourth on: five members leave two in `extra`.
      if (index++ >= 3) out.extra.set(name, std::move(value));
    }
  }
  return out;
}

Json ChangeRecord::labelled() const {
  core::JsonObject out;
  // Room for the three leading members and up to three labels.
  out.reserve(extra.size() + 6);
  if (leading) {
    out.set("encoding", Json(encoding));
    out.set("before_tokens", Json(before_tokens));
    out.set("after_tokens", Json(after_tokens));
  }
  for (const auto& [name, value] : extra) out.set(name, value);
  // A label the kind gave is overwritten in its place.
  out.set("fidelity", Json(fidelity_label(encoding)));
  out.set("optimizer_version", Json(OPTIMIZER_VERSION));
  if (carried) out.set(std::string(CARRIED), Json(true));
  return Json(std::move(out));
}

}  // namespace brindlecoast::service::engine
