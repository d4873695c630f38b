// Build step: checks the ranks file against the metadata's SHA-256, builds
// the rank table and writes its image, which the tokenizer library links in.
//
//   pelmora_tokenizer_tables <metadata.json> <ranks file> <image out>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "brindlecoast/core/file.hpp"
#include "brindlecoast/service/tokenizer.hpp"

int main(int argc, char** argv) {
  namespace tok = brindlecoast::service::tokenizer;
  if (argc != 4) {
    std::cerr << "usage: pelmora_tokenizer_tables <metadata.json> <ranks file> <image out>\n";
    return 2;
  }
  try {
    const std::string metadata = brindlecoast::core::read_file(argv[1]);
    const std::string ranks = brindlecoast::core::read_file(argv[2]);
    const auto encoding = tok::build_encoding(metadata, ranks);
    const std::string_view image = encoding->table().image();
    // Written aside and renamed, so that an interrupted build leaves no
    // half image behind for the next one to link.
    const std::filesystem::path out(argv[3]);
    const std::filesystem::path partial = out.string() + ".partial";
    {
      std::ofstream file(partial, std::ios::binary | std::ios::trunc);
      file.write(image.data(), static_cast<std::streamsize>(image.size()));
      if (!file.flush()) throw std::runtime_error("cannot write " + partial.string());
    }
    std::filesystem::rename(partial, out);
  } catch (const std::exception& failure) {
    std::cerr << "pelmora_tokenizer_tables: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
