// Runs a libFuzzer target without libFuzzer: every file of a seed corpus,
// then a bounded number of deterministic mutations of those seeds. Lets the
// normal test build exercise each fuzz target under the sanitizers.
//
// usage: <target>_replay <corpus-dir> [--mutations=N] [--seed=S]

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void run(const std::string& input) {
  // Copy into an exactly sized heap buffer so AddressSanitizer sees overreads.
  std::vector<std::uint8_t> buf(input.begin(), input.end());
  LLVMFuzzerTestOneInput(buf.empty() ? nullptr : buf.data(), buf.size());
}

std::string mutate(const std::string& seed, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  static const char* const kTokens[] = {"{", "}", "[", "]", "\"", "\\", ",", ":", "\\u", "\\ud83d",
                                        "\\ude00", "-0", "1e400", "0.0", "null", "true", "NaN", "\xEF\xBB\xBF",
                                        "\xED\xA0\x80", "\xF0\x9F\x98\x80", "\x00", "\n", " "};
  std::string s = seed;
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
        break;
      case 1:  // delete a span
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 8);
        break;
      case 2:  // insert a token
        s.insert(pos, kTokens[rng() % (sizeof kTokens / sizeof *kTokens)]);
        break;
      case 3:  // duplicate a span
        if (!s.empty()) {
          const std::size_t b = pos % s.size();
          s.insert(b, s.substr(b, 1 + rng() % 16));
        }
        break;
      case 4:  // splice with another seed
        if (!corpus.empty()) {
          const std::string& o = corpus[rng() % corpus.size()];
          s = s.substr(0, pos) + o.substr(o.empty() ? 0 : rng() % o.size());
        }
        break;
      default:  // nest
        s = (rng() % 2 ? "[" : "{\"k\":") + s + (rng() % 2 ? "]" : "}");
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir> [--mutations=N] [--seed=S]\n", argv[0]);
    return 2;
  }
  long mutations = 0;
  unsigned long long seed = 0x5eed;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--mutations=", 0) == 0) mutations = std::atol(a.c_str() + 12);
    if (a.rfind("--seed=", 0) == 0) seed = std::strtoull(a.c_str() + 7, nullptr, 10);
  }
  std::vector<std::string> corpus;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1], ec)) {
    if (entry.is_regular_file()) corpus.push_back(read_file(entry.path()));
  }
  if (ec || corpus.empty()) {
    std::fprintf(stderr, "%s: no corpus files in %s\n", argv[0], argv[1]);
    return 2;
  }
  for (const auto& input : corpus) run(input);
  std::mt19937_64 rng(seed);
  for (long i = 0; i < mutations; ++i) run(mutate(corpus[rng() % corpus.size()], corpus, rng));
  std::printf("%zu seeds, %ld mutations: ok\n", corpus.size(), mutations);
  return 0;
}
