#pragma once
// The implicit tags of YAML 1.1's type repository, as PyYAML's resolver gives
// them: what a plain scalar's text makes it (bool, float, int, merge, null,
// timestamp, value), and the default tags of every other node. Hand-written
// matchers for the repository's patterns, each one pass over the text.

#include <string>
#include <string_view>

namespace brindlecoast::service::optimizer::config_views::yaml_resolver {

// The tag of a scalar whose own tag is absent or "!": with `plain_implicit`
// the text is matched against the repository's patterns; otherwise, and when
// none matches, "tag:yaml.org,2002:str".
std::string scalar_tag(std::string_view value, bool plain_implicit);

inline constexpr std::string_view SEQUENCE_TAG = "tag:yaml.org,2002:seq";
inline constexpr std::string_view MAPPING_TAG = "tag:yaml.org,2002:map";

}  // namespace brindlecoast::service::optimizer::config_views::yaml_resolver
