// Helper of bench/transfer.sh: hashes or downloads one file the way the
// program does, and measures other commands the same way, so the script can
// compare them.
//   transfer_bench hash <file>                     file_sha256_hex, prints the digest
//   transfer_bench download <base url> <path> <out> api_download (redirect included)
//   transfer_bench measure <command...>            runs it; prints "seconds peak_rss_kib"
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/file_hash.hpp"
#include "measure_command.hpp"
#include "shared/api_client.hpp"

using namespace corvane;

namespace {

int hash(const char* file) {
  auto digest = file_sha256_hex(file);
  if (!digest) {
    std::fprintf(stderr, "%s\n", digest.error().c_str());
    return 1;
  }
  std::printf("%s\n", digest->c_str());
  return 0;
}

int download(const char* base, const char* path, const char* out) {
  auto done = api_download(new_api_client(base, "bench-key"), path, out);
  if (!done) {
    std::fprintf(stderr, "%s\n", format_api_error(done.error()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hash") == 0) return hash(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "download") == 0)
    return download(argv[2], argv[3], argv[4]);
  if (argc >= 3 && std::strcmp(argv[1], "measure") == 0) return bench::measure_command(argv + 2);
  std::fprintf(stderr,
               "usage: transfer_bench hash FILE | download BASE PATH OUT | measure COMMAND...\n");
  return 2;
}
