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
#include <string_view>

#include "brindlecoast/core/file.hpp"
#include "brindlecoast/service/tokenizer.hpp"

int main(int argc, char** argv) {
  namespace tok = brindlecoast::service::tokenizer;
  constexpr const char* kUsage = "usage: pelmora_tokenizer_tables <metadata.json> <ranks file> <image out>\n";
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::cout << kUsage
              << "\nBuilds the tokenizer's table image from an encoding's metadata and ranks (a build step).\n\n"
                 "example:\n  pelmora_tokenizer_tables o200k_base.json o200k_base.tiktoken o200k_base.image\n"
              << std::flush;
    return 0;
  }
  if (argc != 4) {
    std::cerr << kUsage;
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
