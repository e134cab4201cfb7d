// Runs a fuzz target without libFuzzer, for compilers that have none: every file of the corpus
// directories (or files) given, then -runs=N inputs from a fixed seed, so that every run is the same.
// Half the generated inputs are corpus files with a few bytes changed, since random bytes alone rarely
// get past a parser's first line; the rest are random bytes of random length.
//
//   TARGET [-runs=N] PATH...

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;
using Input = std::vector<uint8_t>;

// splitmix64: small, and the same sequence on every platform.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
  uint8_t byte() { return static_cast<uint8_t>(next()); }
};

Input readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes that matter to the targets' decoders and parsers.
constexpr uint8_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, '\n', '\r', '"', '\\', ' ', '#', '0', '9', '-'};

Input mutate(Input input, Random& rng) {
  const size_t edits = 1 + rng.below(8);
  for (size_t e = 0; e < edits; ++e) {
    const size_t at = rng.below(input.size() + 1);
    switch (rng.below(6)) {
      case 0:
        if (at < input.size()) input[at] ^= static_cast<uint8_t>(1u << rng.below(8));
        break;
      case 1:
        if (at < input.size()) input[at] = kInteresting[rng.below(std::size(kInteresting))];
        break;
      case 2:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), rng.byte());
        break;
      case 3:
        if (at < input.size()) input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 4: {
        // A copy of a piece of the input elsewhere in it.
        const size_t from = rng.below(input.size() + 1),
                     length = rng.below(std::min<size_t>(input.size() - from, 64) + 1);
        const Input piece(input.begin() + static_cast<std::ptrdiff_t>(from),
                          input.begin() + static_cast<std::ptrdiff_t>(from + length));
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        break;
      }
      default:
        input.resize(at);
        break;
    }
  }
  return input;
}

Input randomInput(Random& rng) {
  Input input(rng.below(rng.below(2) ? 64 : 2048));
  for (uint8_t& b : input) b = rng.byte();
  return input;
}

void run(const Input& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

}  // namespace

int main(int argc, char** argv) {
  long runs = 1000;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-runs=", 0) == 0) {
      char* end = nullptr;
      runs = std::strtol(arg.c_str() + 6, &end, 10);
      if (*end != '\0' || runs < 0) {
        std::fprintf(stderr, "%s: bad run count in %s\n", argv[0], arg.c_str());
        return 2;
      }
    } else if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else if (fs::is_regular_file(arg)) {
      files.emplace_back(arg);
    } else {
      std::fprintf(stderr, "%s: no such file or directory: %s\n", argv[0], arg.c_str());
      return 2;
    }
  }
  std::sort(files.begin(), files.end());

  const auto start = std::chrono::steady_clock::now();
  std::vector<Input> corpus;
  for (const fs::path& f : files) {
    corpus.push_back(readFile(f));
    run(corpus.back());
  }
  Random rng{0x5eed};
  for (long i = 0; i < runs; ++i)
    run(!corpus.empty() && i % 2 == 0 ? mutate(corpus[rng.below(corpus.size())], rng) : randomInput(rng));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %zu corpus inputs and %ld generated ones in %.2f s\n", argv[0], corpus.size(), runs,
              seconds);
  return 0;
}
