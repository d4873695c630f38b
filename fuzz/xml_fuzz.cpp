// fuzz-deps: pelmora_documents
// The guarded XML parser. Any bytes either parse into a tree or fail as an
// XML error; bytes that spell a document type or entity declaration in
// ASCII are always refused with "XML entities forbidden"; a tree's subtrees
// nest (each element's descendants lie inside its parent's), whatever the
// depth.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecoast/service/optimizer/documents.hpp"
#include "documents_seeds.hpp"
#include "fuzz_support.hpp"

namespace {

namespace documents = brindlecoast::service::optimizer::documents;

bool spells_declaration(const std::string& bytes) {
  std::string upper = bytes;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper.find("<!DOCTYPE") != std::string::npos || upper.find("<!ENTITY") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::expanded(fuzz::bytes_of(data, size), 20000000);
  if (!input) return 0;
  const std::string& bytes = *input;
  try {
    const documents::XmlTree tree = documents::xml(bytes);
    fuzz::expect(!spells_declaration(bytes));
    fuzz::expect(tree.size() >= 1);
    for (documents::XmlTree::Node n = 0; n < tree.size(); ++n) {
      for (auto c = tree.first_child(n); c != documents::XmlTree::NONE; c = tree.next_sibling(c)) fuzz::expect(c > n);
    }
    fuzz::expect(tree.descendants(tree.root(), std::string(tree.name(tree.root()))).size() < tree.size());
  } catch (const documents::XmlError& e) {
    if (spells_declaration(bytes)) fuzz::expect(std::string_view(e.what()) == "XML entities forbidden");
  }
  return 0;
}
