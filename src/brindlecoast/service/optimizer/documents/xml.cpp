// Guarded XML on expat: an element tree in flat arrays.

#include <expat.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "brindlecoast/service/optimizer/documents/failures.hpp"
#include "brindlecoast/service/optimizer/documents/markup.hpp"

namespace brindlecoast::service::optimizer::documents {

namespace {

constexpr char kSeparator = '}';

// "<!DOCTYPE" or "<!ENTITY", in any ASCII case, anywhere in the bytes.
bool declares(std::string_view raw) {
  for (std::size_t at = raw.find("<!"); at != std::string_view::npos; at = raw.find("<!", at + 1)) {
    const std::string_view rest = raw.substr(at + 2);
    auto is = [&](std::string_view word) {
      if (rest.size() < word.size()) return false;
      for (std::size_t i = 0; i < word.size(); ++i) {
        char c = rest[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i]) return false;
      }
      return true;
    };
    if (is("DOCTYPE") || is("ENTITY")) return true;
  }
  return false;
}

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct ParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

// Builds the tree from expat's events. Every open element sits on an
// explicit stack; nothing recurses.
class XmlBuilder {
 public:
  explicit XmlBuilder(XML_Parser parser) : parser_(parser) {}

  static void start(void* data, const XML_Char* name, const XML_Char** atts) {
    static_cast<XmlBuilder*>(data)->on_start(name, atts);
  }
  static void end(void* data, const XML_Char*) { static_cast<XmlBuilder*>(data)->on_end(); }
  static void characters(void* data, const XML_Char* s, int len) {
    static_cast<XmlBuilder*>(data)->on_characters(s, static_cast<std::size_t>(len));
  }
  static void doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XmlBuilder*>(data)->refuse();
  }
  static void entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                     const XML_Char*, const XML_Char*) {
    static_cast<XmlBuilder*>(data)->refuse();
  }

  void reserve(std::size_t elements) { tree_.nodes_.reserve(elements); }
  bool forbidden() const { return forbidden_; }
  bool overflowed() const { return overflowed_; }
  XmlTree take() { return std::move(tree_); }

 private:
  struct Open {
    XmlTree::Node node;
    XmlTree::Node last_child;
  };

  void refuse() {
    forbidden_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // The tree counts in 32 bits; a document beyond that (far beyond what any
  // caller admits) is refused rather than miscounted.
  bool fits(std::size_t more) {
    if (tree_.pool_.size() + more < UINT32_MAX && tree_.nodes_.size() < UINT32_MAX - 1 &&
        tree_.attributes_.size() < UINT32_MAX - 1)
      return true;
    overflowed_ = true;
    XML_StopParser(parser_, XML_FALSE);
    return false;
  }

  std::uint32_t intern(const XML_Char* raw) {
    const std::string_view key(raw);
    if (const auto it = ids_.find(key); it != ids_.end()) return it->second;
    std::string name = key.find(kSeparator) == std::string_view::npos ? std::string(key) : "{" + std::string(key);
    const auto id = static_cast<std::uint32_t>(tree_.names_.size());
    tree_.names_.push_back(std::move(name));
    ids_.emplace(std::string(key), id);
    return id;
  }

  std::uint32_t pooled(std::string_view text) {
    const auto at = static_cast<std::uint32_t>(tree_.pool_.size());
    tree_.pool_.append(text);
    return at;
  }

  void on_start(const XML_Char* name, const XML_Char** atts) {
    std::size_t bytes = 0;
    for (const XML_Char** a = atts; *a != nullptr; a += 2) bytes += std::char_traits<char>::length(a[1]);
    if (!fits(bytes)) return;
    const auto node = static_cast<XmlTree::Node>(tree_.nodes_.size());
    XmlTree::Element element;
    element.name = intern(name);
    element.attributes_begin = static_cast<std::uint32_t>(tree_.attributes_.size());
    for (const XML_Char** a = atts; *a != nullptr; a += 2) {
      const std::string_view value(a[1]);
      tree_.attributes_.push_back({intern(a[0]), pooled(value), static_cast<std::uint32_t>(value.size())});
    }
    element.attributes_count = static_cast<std::uint32_t>(tree_.attributes_.size()) - element.attributes_begin;
    element.last_descendant = node;
    tree_.nodes_.push_back(element);
    if (!open_.empty()) {
      Open& parent = open_.back();
      if (parent.last_child == XmlTree::NONE) {
        tree_.nodes_[parent.node].first_child = node;
      } else {
        tree_.nodes_[parent.last_child].next_sibling = node;
      }
      parent.last_child = node;
    }
    open_.push_back({node, XmlTree::NONE});
  }

  void on_end() {
    if (open_.empty()) return;
    tree_.nodes_[open_.back().node].last_descendant = static_cast<XmlTree::Node>(tree_.nodes_.size() - 1);
    open_.pop_back();
  }

  // Character data counts as an element's text only before its first child.
  // Only the innermost open element can take text, and it stops for good
  // when a child starts or it ends, so its text is always the pool's tail.
  void on_characters(const XML_Char* s, std::size_t len) {
    if (open_.empty() || open_.back().last_child != XmlTree::NONE) return;
    if (!fits(len)) return;
    XmlTree::Element& element = tree_.nodes_[open_.back().node];
    if (element.text_begin == UINT32_MAX) element.text_begin = static_cast<std::uint32_t>(tree_.pool_.size());
    tree_.pool_.append(s, len);
    element.text_size += static_cast<std::uint32_t>(len);
  }

  XML_Parser parser_;
  XmlTree tree_;
  std::vector<Open> open_;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> ids_;
  bool forbidden_ = false;
  bool overflowed_ = false;
};

std::optional<std::string_view> XmlTree::text(Node node) const {
  const Element& e = nodes_[node];
  if (e.text_begin == UINT32_MAX) return std::nullopt;
  return std::string_view(pool_).substr(e.text_begin, e.text_size);
}

std::optional<std::string_view> XmlTree::attribute(Node node, std::string_view name) const {
  const Element& e = nodes_[node];
  for (std::uint32_t i = e.attributes_begin; i < e.attributes_begin + e.attributes_count; ++i) {
    if (names_[attributes_[i].name] == name)
      return std::string_view(pool_).substr(attributes_[i].value_begin, attributes_[i].value_size);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::string_view>> XmlTree::attributes(Node node) const {
  const Element& e = nodes_[node];
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (std::uint32_t i = e.attributes_begin; i < e.attributes_begin + e.attributes_count; ++i)
    out.emplace_back(names_[attributes_[i].name],
                     std::string_view(pool_).substr(attributes_[i].value_begin, attributes_[i].value_size));
  return out;
}

std::vector<XmlTree::Node> XmlTree::children(Node node, std::string_view wanted) const {
  std::vector<Node> out;
  for (Node c = first_child(node); c != NONE; c = next_sibling(c)) {
    if (name(c) == wanted) out.push_back(c);
  }
  return out;
}

XmlTree::Node XmlTree::child(Node node, std::string_view wanted) const {
  for (Node c = first_child(node); c != NONE; c = next_sibling(c)) {
    if (name(c) == wanted) return c;
  }
  return NONE;
}

// Elements are numbered in document order, so a subtree is the run of
// numbers from its root to its last descendant.
std::vector<XmlTree::Node> XmlTree::descendants(Node node, std::string_view wanted) const {
  std::vector<Node> out;
  for (Node d = node + 1; d <= nodes_[node].last_descendant; ++d) {
    if (name(d) == wanted) out.push_back(d);
  }
  return out;
}

XmlTree xml(std::string_view raw) {
  if (declares(raw)) throw XmlError("XML entities forbidden");
  if (raw.size() > static_cast<std::size_t>(INT_MAX)) throw XmlError("XML document too large");
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS(nullptr, kSeparator));
  if (!parser) throw std::bad_alloc();
  XmlBuilder builder(parser.get());
  // Every element begins with a "<" byte (in UTF-16 too), so this bounds the
  // element count from above and spares the tree its growth by doubling.
  builder.reserve(static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '<')));
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), &XmlBuilder::start, &XmlBuilder::end);
  XML_SetCharacterDataHandler(parser.get(), &XmlBuilder::characters);
  // A document type in any encoding is refused when it starts, before any
  // declaration inside it is read; entity declarations cannot occur without
  // one, and are refused as well should that change.
  XML_SetStartDoctypeDeclHandler(parser.get(), &XmlBuilder::doctype);
  XML_SetEntityDeclHandler(parser.get(), &XmlBuilder::entity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status status = XML_Parse(parser.get(), raw.data(), static_cast<int>(raw.size()), XML_TRUE);
  if (builder.forbidden()) throw XmlError("XML entities forbidden");
  if (builder.overflowed()) throw XmlError("XML document too large");
  if (status != XML_STATUS_OK) {
    throw XmlError(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + ": line " +
                   std::to_string(XML_GetErrorLineNumber(parser.get())) + ", column " +
                   std::to_string(XML_GetErrorColumnNumber(parser.get())));
  }
  return builder.take();
}

}  // namespace brindlecoast::service::optimizer::documents
