// The YAML view: libyaml's events composed into a representation graph by
// our own composer (iterative, so no document reaches the stack), tags
// resolved as YAML 1.1's type repository resolves them, then walked into the
// view's tree.

#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <yaml.h>

#include "brindlecoast/service/optimizer/config_views.hpp"
#include "brindlecoast/service/optimizer/config_views/record.hpp"
#include "brindlecoast/service/optimizer/config_views/yaml_resolver.hpp"

namespace brindlecoast::service::optimizer::config_views {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

constexpr std::string_view kRepository = "tag:yaml.org,2002:";

// libyaml keeps stack entries per open collection; past this depth the text
// is refused as the reader's failure, long before that costs memory. The
// walk refuses anything below 64 levels on its own terms.
constexpr std::size_t kReaderNesting = 1000;

// The walk writes an aliased node out again at every visit; 100,000 visits of
// one large scalar would still be gigabytes. Past this many bytes of scalar
// text and tags the tree is refused as oversized.
constexpr std::size_t kMaxTreeBytes = std::size_t{64} << 20;

// Nodes past the walk's limit are not stored: the walk visits nodes in
// document order, so it reaches its limit before it could need one of them.
constexpr std::uint32_t kUnstored = std::numeric_limits<std::uint32_t>::max();

enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };

struct Node {
  Kind kind = Kind::Scalar;
  std::string tag;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string value;                    // a scalar's text
  std::vector<std::uint32_t> children;  // items, or keys and values in turn
};

[[noreturn]] void malformed(std::string problem, std::size_t offset) {
  throw YamlSyntaxError(std::move(problem), offset);
}

class Events {
 public:
  explicit Events(std::string_view text) {
    if (yaml_parser_initialize(&parser_) == 0) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // Declared, so that libyaml does not take a leading byte-order mark off
    // before it counts: offsets count every code point of the text.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~Events() {
    release();
    yaml_parser_delete(&parser_);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // The next event; valid until the next call.
  const yaml_event_t& next() {
    release();
    if (yaml_parser_parse(&parser_, &event_) == 0) {
      std::string problem = parser_.problem != nullptr ? parser_.problem : "YAML reader error";
      if (parser_.context != nullptr) problem = std::string(parser_.context) + ": " + problem;
      malformed(std::move(problem), parser_.problem_mark.index);
    }
    held_ = true;
    return event_;
  }

 private:
  void release() {
    if (held_) yaml_event_delete(&event_);
    held_ = false;
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool held_ = false;
};

std::string_view text_of(const yaml_char_t* s) {
  return s == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(s));
}

// The representation graph of the one document of the text.
class Composer {
 public:
  explicit Composer(std::string_view text) : events_(text) {}

  // The nodes in document order, the root first.
  std::vector<Node> compose() {
    expect(YAML_STREAM_START_EVENT);
    const yaml_event_t* event = &events_.next();
    if (event->type == YAML_STREAM_END_EVENT) malformed("no document in the stream", 0);
    if (event->type != YAML_DOCUMENT_START_EVENT) malformed("expected a document", offset(event->start_mark));
    root();
    expect(YAML_DOCUMENT_END_EVENT);
    event = &events_.next();
    if (event->type != YAML_STREAM_END_EVENT) {
      malformed("expected a single document in the stream", offset(event->start_mark));
    }
    return std::move(nodes_);
  }

 private:
  void expect(yaml_event_type_t type) {
    const yaml_event_t& event = events_.next();
    if (event.type != type) malformed("unexpected YAML event", offset(event.start_mark));
  }

  // libyaml counts the code points it reads; one it took off as a
  // byte-order mark at the start is still a code point of the text.
  std::size_t offset(const yaml_mark_t& mark) const { return mark.index; }

  std::uint32_t add(Kind kind, std::string tag, const yaml_event_t& event, const yaml_char_t* anchor) {
    std::uint32_t id = kUnstored;
    if (stored_ <= MAX_NODES) {
      id = static_cast<std::uint32_t>(nodes_.size());
      Node& node = nodes_.emplace_back();
      node.kind = kind;
      node.tag = std::move(tag);
      node.start = offset(event.start_mark);
      node.end = offset(event.end_mark);
    }
    ++stored_;
    if (anchor != nullptr) {
      auto [it, fresh] = anchors_.try_emplace(std::string(text_of(anchor)), id);
      if (!fresh) malformed("found duplicate anchor", offset(event.start_mark));
    }
    return id;
  }

  void attach(std::uint32_t child) {
    if (open_.empty()) return;
    const std::uint32_t parent = open_.back();
    if (parent != kUnstored) nodes_[parent].children.push_back(child);
  }

  static std::string collection_tag(const yaml_char_t* tag, std::string_view fallback) {
    const std::string_view given = text_of(tag);
    return given.empty() || given == "!" ? std::string(fallback) : std::string(given);
  }

  // The root node and everything below it, one event at a time: `open_`
  // holds the collections being filled.
  void root() {
    do {
      const yaml_event_t& event = events_.next();
      switch (event.type) {
        case YAML_ALIAS_EVENT: {
          auto it = anchors_.find(std::string(text_of(event.data.alias.anchor)));
          if (it == anchors_.end()) malformed("found undefined alias", offset(event.start_mark));
          attach(it->second);
          break;
        }
        case YAML_SCALAR_EVENT: {
          const auto& s = event.data.scalar;
          const std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
          const std::string_view given = text_of(s.tag);
          std::string tag = given.empty() || given == "!" ? yaml_resolver::scalar_tag(value, s.plain_implicit != 0)
                                                          : std::string(given);
          const std::uint32_t id = add(Kind::Scalar, std::move(tag), event, s.anchor);
          if (id != kUnstored) nodes_[id].value.assign(value);
          attach(id);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (open_.size() >= kReaderNesting) malformed("nesting too deep", offset(event.start_mark));
          const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
          const yaml_char_t* tag = sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag;
          const yaml_char_t* anchor = sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
          const std::uint32_t id =
              add(sequence ? Kind::Sequence : Kind::Mapping,
                  collection_tag(tag, sequence ? yaml_resolver::SEQUENCE_TAG : yaml_resolver::MAPPING_TAG), event,
                  anchor);
          attach(id);
          open_.push_back(id);
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          if (open_.empty()) malformed("unexpected end of a collection", offset(event.start_mark));
          if (open_.back() != kUnstored) nodes_[open_.back()].end = offset(event.end_mark);
          open_.pop_back();
          break;
        default:
          malformed("unexpected YAML event", offset(event.start_mark));
      }
    } while (!open_.empty());
  }

  Events events_;
  std::vector<Node> nodes_;
  std::size_t stored_ = 0;
  std::vector<std::uint32_t> open_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
};

[[noreturn]] void oversized() { throw ConfigViewError("cyclic or oversized YAML"); }

// The walk runs twice: first only to check every visit (the limits, the
// path, the tags), then, when all of them pass, to build the tree. A
// document that fails, however many nodes it reaches through aliases, costs
// no tree, and the tree is built without a failure half-way.
class Walker {
 public:
  explicit Walker(const std::vector<Node>& nodes) : nodes_(nodes), on_path_(nodes.size(), false) {}

  Json tree() {
    visit(0, 0);
    return build(0);
  }

 private:
  void visit(std::uint32_t id, std::size_t depth) {
    // The limit comes first: a node that was never stored lies past it.
    if (++count_ > MAX_NODES || id == kUnstored) oversized();
    if (depth > MAX_DEPTH || on_path_[id]) oversized();
    const Node& node = nodes_[id];
    if (node.tag.compare(0, kRepository.size(), kRepository) != 0) {
      throw ConfigViewError("custom YAML tags unsupported");
    }
    bytes_ += node.tag.size() + node.value.size();
    if (bytes_ > kMaxTreeBytes) oversized();
    on_path_[id] = true;
    for (std::uint32_t child : node.children) visit(child, depth + 1);
    // On failure the whole walk ends and its path with it, so only the
    // successful return takes the node off.
    on_path_[id] = false;
  }

  Json build(std::uint32_t id) const {
    const Node& node = nodes_[id];
    JsonObject out;
    out.set("tag", node.tag);
    out.set("source_start", static_cast<long long>(node.start));
    out.set("source_end", static_cast<long long>(node.end));
    switch (node.kind) {
      case Kind::Scalar:
        out.set("kind", "scalar");
        out.set("value", node.value);
        break;
      case Kind::Sequence: {
        out.set("kind", "sequence");
        JsonArray items;
        items.reserve(node.children.size());
        for (std::uint32_t child : node.children) items.push_back(build(child));
        out.set("items", Json(std::move(items)));
        break;
      }
      case Kind::Mapping: {
        out.set("kind", "mapping");
        JsonArray entries;
        entries.reserve(node.children.size() / 2);
        for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
          Json key = build(node.children[i]);
          Json value = build(node.children[i + 1]);
          entries.push_back(two_members("key", std::move(key), "value", std::move(value)));
        }
        out.set("entries", Json(std::move(entries)));
        break;
      }
    }
    return Json(std::move(out));
  }

  const std::vector<Node>& nodes_;
  std::vector<bool> on_path_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

JsonObject yaml_view(std::string_view text) {
  std::vector<Node> nodes = Composer(text).compose();
  JsonObject record = configuration_record("yaml", Walker(nodes).tree(), text);
  record.set("scalar_semantics", "tagged_text_no_coercion");
  record.set("offset_unit", "unicode_codepoints");
  return record;
}

}  // namespace brindlecoast::service::optimizer::config_views
