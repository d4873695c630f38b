#pragma once
// HTML text extraction and guarded XML.
//
// HTML: our own tokenizer after the tokenization stage of the HTML standard
// (no tree construction: nothing is implied, moved or dropped, events come in
// source order), driving an extractor that writes plain text with a numbered
// marker before the text of every recorded hyperlink, the hyperlinks with
// their resolved addresses, and the headings, tables, rows, cells, captions
// and navigation blocks with their text and positions. Links are recorded,
// never followed; script and style content is dropped.
//
// XML: expat with namespaces into an element tree held in flat arrays (no
// recursion to build or free it, whatever the depth). A document type or
// entity declaration is refused with "XML entities forbidden", by a byte
// scan of the input and again by the parser itself, which sees declarations
// in every encoding (a UTF-16 document spells them with zero bytes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::documents {

// The most bytes of text the structure records of one document may hold in
// all. A record holds the text of everything inside its element, so nested
// elements repeat their content; unbounded, a few megabytes of nested cells
// would ask for terabytes. Beyond it the extraction fails with
// "HTML structure limit"; so it does when the hrefs and the addresses they
// resolve to pass the same bound (each relative one repeats the source URL).
inline constexpr std::size_t HTML_MAX_STRUCTURE_BYTES = 20000000;

// The extractor of one HTML document: construct, feed, close, read.
class HTML {
 public:
  // `source_url` is the base of relative links; absent or empty leaves every
  // href as written.
  explicit HTML(std::optional<std::string> source_url = std::nullopt);

  // Takes text (generalized UTF-8). The events run at close(), over all that
  // was fed, so pieces may split the document anywhere.
  void feed(std::string_view text);
  // Tokenizes what was fed and delivers every event. Throws InvalidValue
  // when an href cannot be split as a URL, or "HTML structure limit".
  void close();

  // The output text in pieces, in document order (views into text_, valid
  // while the extractor lives).
  std::vector<std::string_view> parts() const;
  // Link records {"url", "resolved_url", "position": [line, column]}.
  const core::JsonArray& links() const noexcept { return links_; }
  // Structure records {"tag", "source_start", "source_end", "text",
  // "position_unit": "line_1_column_0"}, in the order the elements close.
  const core::JsonArray& structure() const noexcept { return structure_; }
  // parts() joined with nothing between them.
  const std::string& text() const noexcept { return text_; }

  // The handlers the tokenizer calls; `line` counts from 1 and `column` in
  // characters from 0, of the tag's opening angle bracket.
  struct Attribute {
    std::string name;
    std::optional<std::string> value;  // absent when written without one
  };
  void handle_starttag(const std::string& tag, const std::vector<Attribute>& attrs, std::size_t line,
                       std::size_t column);
  void handle_endtag(const std::string& tag, std::size_t line, std::size_t column);
  void handle_data(std::string_view data);

 private:
  struct Open {
    int tag;  // index among the structural tags
    std::size_t line;
    std::size_t column;
    std::size_t count;
  };
  void append(std::string_view piece);

  // The pieces are kept joined, each ending where ends_ says, so that a
  // record's text is one slice and no piece is an allocation of its own.
  std::string text_;
  std::vector<std::size_t> ends_;
  core::JsonArray links_;
  std::size_t hidden_ = 0;
  std::optional<std::string> source_url_;
  core::JsonArray structure_;
  std::vector<Open> open_elements_;
  // Per structural tag, the indices of its entries in open_elements_, so
  // that an end tag finds its element at once however deep the stack and
  // however many stray end tags arrive.
  std::array<std::vector<std::size_t>, 12> open_by_tag_;
  std::size_t structure_bytes_ = 0;
  std::size_t link_bytes_ = 0;  // hrefs and their resolved addresses, in all
  std::string input_;
  bool closed_ = false;
};

// The HTML standard's tokenizer as far as the extractor needs it. Tag and
// attribute names are lower-cased, attribute values and ordinary text have
// their character references converted (named references by the standard's
// longest-prefix rules, numeric ones with the windows-1252 remap), duplicate
// attributes are all kept. The contents of script, style, xmp, iframe,
// noembed and noframes are raw text up to their own end tag, textarea and
// title the same with references converted, and everything after plaintext
// is text. Comments, document types, CDATA sections and processing
// instructions produce nothing. A self-closing start tag is followed by its
// end tag at once and never begins raw text. Carriage returns are kept in
// the text, and count as white space inside tags.
void tokenize_html(std::string_view text, HTML& sink);

// The element tree of an XML document. Elements are numbered in document
// order, the root first; names are "{namespace}local" for an element or
// attribute in a namespace and the plain local name otherwise.
class XmlTree {
 public:
  using Node = std::uint32_t;
  static constexpr Node NONE = UINT32_MAX;

  Node root() const noexcept { return 0; }
  std::string_view name(Node node) const { return names_[nodes_[node].name]; }
  // The character data between the start tag and the first child element,
  // comments skipped; absent when there is none.
  std::optional<std::string_view> text(Node node) const;
  std::optional<std::string_view> attribute(Node node, std::string_view name) const;
  std::vector<std::pair<std::string_view, std::string_view>> attributes(Node node) const;
  Node first_child(Node node) const noexcept { return nodes_[node].first_child; }
  Node next_sibling(Node node) const noexcept { return nodes_[node].next_sibling; }
  // The children of `node` named `name`, in document order.
  std::vector<Node> children(Node node, std::string_view name) const;
  // The first child named `name`, or NONE.
  Node child(Node node, std::string_view name) const;
  // The highest-numbered element of the subtree of `node` (`node` itself
  // when it has no children): its subtree is the numbers between the two.
  Node last_descendant(Node node) const noexcept { return nodes_[node].last_descendant; }
  // Every element named `name` below `node` at any depth, in document order.
  std::vector<Node> descendants(Node node, std::string_view name) const;
  std::size_t size() const noexcept { return nodes_.size(); }

 private:
  friend class XmlBuilder;
  struct Element {
    std::uint32_t name;
    Node first_child = NONE;
    Node next_sibling = NONE;
    std::uint32_t attributes_begin = 0;
    std::uint32_t attributes_count = 0;
    std::uint32_t text_begin = UINT32_MAX;  // UINT32_MAX: no text
    std::uint32_t text_size = 0;
    Node last_descendant = 0;  // the highest-numbered element in its subtree
  };
  struct Attr {
    std::uint32_t name;
    std::uint32_t value_begin;
    std::uint32_t value_size;
  };
  std::vector<Element> nodes_;
  std::vector<Attr> attributes_;
  std::vector<std::string> names_;
  std::string pool_;
};

// Parses `raw`, an XML 1.0 document (encoding from a byte-order mark or the
// declaration, UTF-8 by default), with namespaces. Throws XmlError "XML
// entities forbidden" when the bytes hold "<!DOCTYPE" or "<!ENTITY" in any
// ASCII case, or the parser meets a document type or entity declaration;
// otherwise XmlError "<what>: line L, column C" for a document that is not
// well-formed. No external resource is read.
XmlTree xml(std::string_view raw);

}  // namespace brindlecoast::service::optimizer::documents
