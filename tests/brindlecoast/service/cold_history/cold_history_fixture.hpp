#pragma once
// Conversations for the cold-history tests: tool outputs of plain words that
// carry no constraint, error or query wording unless a test puts it there.

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace cold_history_testing {

using brindlecoast::core::Json;

// 120 distinct lines of lower-case words, about 6 KB; line 70 names zebra.
inline std::string notes(std::string_view salt = "") {
  static const char* const words[] = {"amber", "basil",  "cedar",  "delta",   "ember",  "fable",
                                      "grove", "harbor", "ivory",  "jasper",  "kettle", "lantern",
                                      "meadow", "nectar", "orchid", "pebble", "quartz", "raven",
                                      "saffron", "thistle", "umber", "velvet", "willow", "yarrow"};
  std::string out;
  for (int i = 0; i < 120; ++i) {
    out += words[i % 24];
    out += ' ';
    out += words[(i / 24 + 5) % 24];
    out += i == 70 ? " zebra" : " river";
    out += " stone field lamp garden bright cloud path";
    out += salt;
    out += '\n';
  }
  return out;
}

inline Json user(const std::string& text) { return Json::object({{"role", Json("user")}, {"content", Json(text)}}); }
inline Json assistant(const std::string& text) {
  return Json::object({{"role", Json("assistant")}, {"content", Json(text)}});
}
inline Json call(const std::string& id, const std::string& name) {
  return Json::object({{"role", Json("assistant")},
                       {"content", Json::array({Json::object({{"type", Json("tool_use")},
                                                              {"id", Json(id)},
                                                              {"name", Json(name)},
                                                              {"input", Json::object()}})})}});
}
inline Json result(const std::string& id, const std::string& text) {
  return Json::object({{"role", Json("user")},
                       {"content", Json::array({Json::object({{"type", Json("tool_result")},
                                                              {"tool_use_id", Json(id)},
                                                              {"content", Json(text)}})})}});
}

// [user "collect notes", call t1 Bash, result t1 `output`, assistant "done",
// user "next", assistant "ok", user `query`]: the result at message 2 lies
// before the cutoff (message 4).
inline Json conversation(const std::string& output, const std::string& query = "which note mentions zebra?") {
  return Json::object({{"model", Json("m")},
                       {"messages", Json::array({user("collect notes"), call("t1", "Bash"), result("t1", output),
                                                 assistant("done"), user("next"), assistant("ok"), user(query)})}});
}

}  // namespace cold_history_testing
