// Helper of bench/transfer.sh: hashes or downloads one file the way the
// program does, and measures other commands the same way, so the script can
// compare them.
//   transfer_bench hash <file>                     file_sha256_hex, prints the digest
//   transfer_bench download <base url> <path> <out> api_download (redirect included)
//   transfer_bench measure <command...>            runs it; prints "seconds peak_rss_kib"
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/api_client.hpp"
#include "core/file_hash.hpp"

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

// Wall time and the child's peak resident set, from wait4.
int measure(char** command) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    // The command's own output is not part of the measurement's.
    std::freopen("/dev/null", "w", stdout);
    execvp(command[0], command);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) return 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", command[0]);
    return 1;
  }
  std::printf("%.6f %ld\n", seconds, usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hash") == 0) return hash(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "download") == 0)
    return download(argv[2], argv[3], argv[4]);
  if (argc >= 3 && std::strcmp(argv[1], "measure") == 0) return measure(argv + 2);
  std::fprintf(stderr,
               "usage: transfer_bench hash FILE | download BASE PATH OUT | measure COMMAND...\n");
  return 2;
}
