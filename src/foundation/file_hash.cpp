#include "foundation/file_hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace corvane {
namespace {

// Pieces of 64 KiB stay in the processor's cache between the read and the
// hash; 1 MiB pieces measured a third slower here.
constexpr std::size_t kPieceBytes = 64 << 10;

struct FdCloser {
  void operator()(const int* fd) const {
    ::close(*fd);
    delete fd;
  }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string system_error_text(const std::filesystem::path& file, int error) {
  return file.string() + ": " + std::strerror(error);
}

}  // namespace

Result<std::string> file_sha256_hex(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(file, errno));
  std::unique_ptr<const int, FdCloser> closer(new int(fd));
  // Sequential reads of large files profit from a bigger read-ahead.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return fail("SHA-256 is not available");

  std::vector<unsigned char> piece(kPieceBytes);
  for (;;) {
    const ssize_t count = ::read(fd, piece.data(), piece.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(file, errno));
    }
    if (count == 0) break;
    EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(count));
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace corvane
