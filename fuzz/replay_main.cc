// Stand-in main for fuzz targets built without libFuzzer: feeds every file
// named on the command line (directories are walked) to the target once,
// plus a few fixed edge inputs, so the ordinary test build exercises the
// same entry point the fuzzer drives. A named corpus that does not exist,
// or a corpus directory without files, fails the run: a wrong path must not
// pass as an empty corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void runFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  const uint8_t edge[] = {0x00, 0xff, 0x01, 0xfe, 0x7f, 0x80};
  LLVMFuzzerTestOneInput(nullptr, 0);
  for (size_t n = 1; n <= sizeof(edge); ++n) LLVMFuzzerTestOneInput(edge, n);
  size_t files = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) {
      std::fprintf(stderr, "corpus %s does not exist\n", argv[i]);
      return 1;
    }
    if (std::filesystem::is_directory(p)) {
      size_t here = 0;
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) {
          runFile(e.path());
          ++here;
        }
      }
      if (here == 0) {
        std::fprintf(stderr, "corpus %s holds no files\n", argv[i]);
        return 1;
      }
      files += here;
    } else {
      runFile(p);
      ++files;
    }
  }
  std::printf("replayed %zu corpus files\n", files);
  return 0;
}
