/*
 * Finds the newest Blender archive by reading links from web pages, downloads it while hashing it,
 * and installs it in a folder named after its version. download_newest_blender drives the steps in
 * order: index page, release folder page, checksum file, archive, unpacking, then removal of other
 * downloads. The archive is written to a .part file and unpacked only after its digest matches the
 * listed checksum. install_blender_archive unpacks into a scratch folder next to the target and
 * renames the result, so a half-unpacked tree never carries the version's name. Failures come back
 * as text in a Result, while progress goes to the caller's callback.
 */
#include "blender/getblender.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "blender/blender.hpp"
#include "foundation/http.hpp"
#include "shared/script_output.hpp"

namespace corvane::getblender {
namespace fs = std::filesystem;

const char* const kArchiveSuffix = "-linux-x64.tar.xz";

namespace {

// Pages and checksum files are held whole in memory, so their size is bounded at 10 * 1024 * 1024
// bytes. The archive is streamed to disk and not subject to this cap.
constexpr std::size_t kTextCap = 10485760;
constexpr std::size_t kReadSize = 1048576;
const std::string kSiteFailure = "can't fetch from the Blender release site: ";

// The agent is built on the first call and then shared, so page fetches and the archive download
// run under the same limits.
HttpAgent& download_agent() {
  // Connect 20 s, read 60 s, no overall limit, redirects as the client
  // follows them by default; the client's own user agent.
  static HttpAgent agent([] {
    HttpAgentOptions options;
    options.connect_timeout = std::chrono::seconds(20);
    options.read_timeout = std::chrono::seconds(60);
    options.max_redirects = 5;
    return options;
  }());
  return agent;
}

std::string http_status_text(std::uint16_t status) { return "HTTP " + std::to_string(status); }

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A version text from the site becomes a folder and file names here: only a
// plain name of safe characters may do that.
bool is_safe_version(std::string_view version) {
  // A name of dots alone is refused because "." and ".." mean the current and the parent folder.
  // The slash is missing from the set below, so an accepted version is a single path component.
  if (version.empty() || version.find_first_not_of('.') == std::string_view::npos) return false;
  for (const char c : version) {
    const bool safe = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '.' || c == '-' || c == '_' || c == '+';
    if (!safe) return false;
  }
  return true;
}

// Accepts digits only: an empty text, a sign, an inner blank or a value above 64 bits gives
// nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. With 1844674407370955161 collected, a
    // next digit 5 gives exactly UINT64_MAX and passes, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// High half first, so byte 0xAF becomes "af". The case matters because the digest is compared with
// the listed checksum as plain text.
std::string lower_hex(const unsigned char* bytes, unsigned length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Writes the archive while hashing it and reporting whole percentages.
class ArchiveSink : public HttpSink {
 public:
  // The file and the callback are borrowed, not owned: both must outlive the sink.
  ArchiveSink(std::FILE* file, std::string version, const Progress& progress)
      : file_(file),
        version_(std::move(version)),
        progress_(progress),
        hash_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(hash_.get(), EVP_sha256(), nullptr);
  }

  // Any status outside 200 to 299 fails here, before a byte of an error page can reach the file.
  // The two flags let download_archive tell a refused request from a transfer that broke off
  // later.
  corvane::Status begin(const HttpHead& head) override {
    begun_ = true;
    if (head.status < 200 || head.status >= 300) {
      bad_status_ = true;
      return fail(http_status_text(head.status));
    }
    const auto length = head.header("Content-Length");
    // A missing or unreadable length becomes 0, which stands for "size unknown" in write().
    total_ = length ? parse_u64(trim(*length)).value_or(0) : 0;
    return {};
  }

  corvane::Status write(std::string_view piece) override {
    EVP_DigestUpdate(hash_.get(), piece.data(), piece.size());
    if (std::fwrite(piece.data(), 1, piece.size(), file_) != piece.size()) {
      // Kept separately from the returned failure so that download_archive can report a disk
      // problem as such and not as a network one.
      own_error_ = "can't save the download (disk full?): " + std::string(std::strerror(errno));
      return fail(*own_error_);
    }
    received_ += piece.size();
    // The product is formed in 128 bits so that it can't overflow. 75 of 300 bytes give 7500 / 300
    // = 25; an unknown total stays at 0 and avoids a division by zero.
    const auto percent =
        total_ == 0
            ? std::uint64_t{0}
            : static_cast<std::uint64_t>(static_cast<unsigned __int128>(received_) * 100 / total_);
    // Reports only when the whole percentage changes, not for every piece. last_percent_ starts
    // empty, so the first piece is reported even at 0%.
    if (percent != last_percent_) {
      last_percent_ = percent;
      progress_("Downloading Blender " + version_ + ": " + std::to_string(percent) + "% of " +
                std::to_string(total_ / 1048576) + " MB");
    }
    return {};
  }

  // Finishes the hash context, so call it once, after the last piece.
  std::string digest() {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(hash_.get(), bytes, &length);
    return lower_hex(bytes, length);
  }

  bool begun() const { return begun_; }
  bool bad_status() const { return bad_status_; }
  const std::optional<std::string>& own_error() const { return own_error_; }

 private:
  std::FILE* file_;
  std::string version_;
  const Progress& progress_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash_;
  std::uint64_t total_ = 0;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> last_percent_;
  bool begun_ = false;
  bool bad_status_ = false;
  std::optional<std::string> own_error_;
};

Result<std::string> fetch_text_with(HttpAgent& agent, const std::string& address) {
  HttpRequest request;
  request.url = address;
  TextSink sink(kTextCap);
  const HttpOutcome outcome = agent.perform(request, sink);
  // Tested before the general failure so that an oversized page is reported without the site
  // prefix, which would blame the connection.
  if (sink.overflowed()) return fail(*outcome.failure);
  if (outcome.failure) return fail(kSiteFailure + *outcome.failure);
  if (!outcome.head || outcome.head->status < 200 || outcome.head->status >= 300)
    return fail(kSiteFailure + http_status_text(outcome.head ? outcome.head->status : 0));
  // Text that to_valid_utf8 would change is refused instead of being used in altered form.
  if (to_valid_utf8(sink.text()) != sink.text()) return fail("the answer is not valid UTF-8 text");
  return sink.text();
}

// Takes a file or a whole folder tree. Errors are dropped so that a failed cleanup can't replace
// the error or result the caller is about to return.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Fetches the archive into `part`, checking it against `expected`.
corvane::Status download_archive(const std::string& address, const fs::path& part,
                                 const std::string& version, const std::string& expected,
                                 const Progress& progress) {
  // Opening with "wb" empties a .part file left by an earlier attempt. The pointer closes the file
  // on every early return.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(part.c_str(), "wb"), std::fclose);
  if (!file) return fail(std::error_code(errno, std::generic_category()).message());

  HttpRequest request;
  request.url = address;
  request.receive_piece = kReadSize;
  ArchiveSink sink(file.get(), version, progress);
  const HttpOutcome outcome = download_agent().perform(request, sink);
  // Three cases: the sink could not save, the site refused or never answered (a 404 ends up as
  // "HTTP 404" behind the site prefix), or a good answer broke off midway.
  if (outcome.failure) {
    if (sink.own_error()) return fail(*sink.own_error());
    if (!sink.begun() || sink.bad_status()) return fail(kSiteFailure + *outcome.failure);
    return fail("download interrupted: " + *outcome.failure);
  }
  if (!sink.begun()) return fail(kSiteFailure + "no answer");
  // Buffered bytes may fail to reach the disk only now, so both results count. release() gives up
  // ownership before fclose, which prevents a second close; if fflush fails, the pointer still
  // closes the file.
  if (std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0)
    return fail("can't save the download (disk full?): " + std::string(std::strerror(errno)));

  // The digest covers the bytes as they were received; the file is not read back.
  if (sink.digest() != expected) {
    remove_quietly(part);
    return fail("the Blender download was damaged (checksum mismatch): try again");
  }
  return {};
}

}  // namespace

std::string release_index_url() {
  // The closing slash is required because folder links are appended directly to this address. A
  // value that doesn't qualify is ignored without an error.
  if (const char* value = std::getenv("CORVANE_BLENDER_RELEASES")) {
    const std::string_view text = value;
    if (text.rfind("https://", 0) == 0 && text.size() >= 9 && text.ends_with("/release/"))
      return std::string(text);
  }
  return kDefaultReleaseIndex;
}

std::vector<std::string> list_links(std::string_view html, std::string_view prefix,
                                    std::string_view suffix) {
  std::vector<std::string> links;
  constexpr std::string_view kHref = "href=\"";
  std::size_t at = html.find(kHref);
  while (at != std::string_view::npos) {
    const std::size_t start = at + kHref.size();
    const std::size_t next = html.find(kHref, start);
    // Each piece ends where the next href begins, so a target with a missing closing quote can't
    // swallow the links after it.
    const std::string_view piece =
        html.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    const std::string_view target = piece.substr(0, piece.find('"'));
    // The length test keeps prefix and suffix from sharing characters: with "ab" and "bc", the
    // target "abc" matches both ends but is too short to count.
    if (target.starts_with(prefix) && target.ends_with(suffix) &&
        target.size() >= prefix.size() + suffix.size())
      links.emplace_back(target);
    at = next;
  }
  return links;
}

namespace {

// The greatest link by version, later links winning ties.
std::optional<std::string> newest_of(const std::vector<std::string>& links,
                                     std::size_t numbers_wanted) {
  std::optional<std::string> best;
  std::vector<std::uint32_t> best_version;
  for (const auto& link : links) {
    const auto version = parse_version(link);
    // Zero accepts any count. With 2 wanted, "Blender4.2/" qualifies and "Blender4.2.1/" is
    // skipped.
    if (numbers_wanted != 0 && version.size() != numbers_wanted) continue;
    // Negating the comparison lets an equal version replace the current best, which is how later
    // links win ties.
    if (!best || !newer_version(best_version, version)) {
      best = link;
      best_version = version;
    }
  }
  return best;
}

}  // namespace

std::optional<std::string> newest_release_link(std::string_view index_page) {
  return newest_of(list_links(index_page, "Blender", "/"), 2);
}

std::optional<std::string> newest_archive_link(std::string_view folder_page) {
  // Versions compare as numbers, not text: 4.2.10 gives 4, 2, 10, 64 and beats 4, 2, 9, 64 at the
  // third number.
  return newest_of(list_links(folder_page, "blender-", kArchiveSuffix), 0);
}

// Both ends are stripped repeatedly, and a name with neither comes back unchanged. The 8 is the
// length of "blender-".
std::string archive_version(std::string_view file_name) {
  while (file_name.starts_with("blender-")) file_name.remove_prefix(8);
  const std::string_view suffix = kArchiveSuffix;
  while (file_name.ends_with(suffix)) file_name.remove_suffix(suffix.size());
  return std::string(file_name);
}

std::optional<std::string> expected_checksum(std::string_view checksum_file,
                                             std::string_view file_name) {
  while (!checksum_file.empty()) {
    const std::size_t end = checksum_file.find('\n');
    std::string_view line = checksum_file.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line holds the checksum, two spaces and the file name. It is split at the first double
    // space, the name must match exactly after trimming, and the first match wins.
    if (const std::size_t gap = line.find("  "); gap != std::string_view::npos)
      if (trim(line.substr(gap + 2)) == file_name) return std::string(trim(line.substr(0, gap)));
    // The last line may lack a newline; without this stop, end + 1 would wrap to 0 and the loop
    // would never finish.
    if (end == std::string_view::npos) break;
    checksum_file.remove_prefix(end + 1);
  }
  return std::nullopt;
}

Result<std::string> fetch_text(const std::string& address) {
  return fetch_text_with(download_agent(), address);
}

Result<fs::path> install_blender_archive(const fs::path& archive, const std::string& version) {
  const fs::path root = blender_dir();
  const fs::path unpacking = root / ("unpacking-" + version);
  // Clears what an interrupted install of the same version left, so old and new files can't mix.
  remove_quietly(unpacking);
  if (const corvane::Status unpacked = unzip_blender(archive, unpacking); !unpacked) {
    remove_quietly(unpacking);
    return fail(unpacked.error());
  }

  std::error_code error;
  // Opened only to learn whether the folder can be read: find_unpacked_blender returns no reason
  // when it finds nothing.
  fs::directory_iterator listing(unpacking, error);
  if (error) return fail(error.message());
  const auto entry = find_unpacked_blender(unpacking);
  if (!entry) return fail("the download has no blender");
  // Links may stay inside the download yet lead out of the folder installed.
  if (auto inside = links_stay_inside(*entry); !inside) {
    remove_quietly(unpacking);
    return fail(inside.error());
  }
  // The check below does not follow links, so even a dangling link with this name counts as being
  // in the way.
  const fs::path target = root / version;
  // Renaming onto an empty folder would succeed here; a folder of that name
  // that is in the way must stop the install instead.
  if (fs::exists(fs::symlink_status(target, error)))
    return fail(std::error_code(EEXIST, std::generic_category()).message());
  // Both paths lie under the same root, so the tree is moved by name instead of being copied.
  fs::rename(*entry, target, error);
  if (error) return fail(error.message());
  remove_quietly(unpacking);
  return target / kBlenderProgram;
}

Result<fs::path> download_newest_blender(const Progress& progress) {
  return download_newest_blender(progress, release_index_url());
}

Result<fs::path> download_newest_blender(const Progress& progress, const std::string& index_url) {
  progress("Looking for the newest Blender\u2026");
  auto index = fetch_text(index_url);
  if (!index) return fail(index.error());
  const auto release = newest_release_link(*index);
  if (!release) return fail("the Blender release site lists no Blender releases");

  // Plain joining works because the index address ends in a slash and newest_release_link only
  // returns links that do too. index_url must therefore keep its closing slash.
  const std::string folder_url = index_url + *release;
  auto folder = fetch_text(folder_url);
  if (!folder) return fail(folder.error());
  const auto file_name = newest_archive_link(*folder);
  if (!file_name) return fail("no Linux download for the newest Blender yet");
  const std::string version = archive_version(*file_name);
  if (!is_safe_version(version))
    return fail("the Blender release site offers a download with an unusable name: " + *file_name);

  // One checksum file serves the whole version: for 4.2.1 it is "blender-4.2.1.sha256", from which
  // the line of this archive is picked.
  auto sums = fetch_text(folder_url + "blender-" + version + ".sha256");
  if (!sums) return fail(sums.error());
  const auto expected = expected_checksum(*sums, *file_name);
  if (!expected) return fail("the Blender release site lists no checksum for " + *file_name);

  const fs::path root = blender_dir();
  const fs::path installed = root / version / kBlenderProgram;
  std::error_code error;
  // An installed version ends the work before anything is written or removed.
  if (fs::exists(installed, error)) return installed;

  fs::create_directories(root, error);
  if (error) return fail(error.message());
  const fs::path part = root / ("blender-" + version + ".tar.xz.part");
  if (auto downloaded =
          download_archive(folder_url + *file_name, part, version, *expected, progress);
      !downloaded)
    return fail(downloaded.error());

  progress("Unpacking Blender " + version + "\u2026");
  auto unpacked = install_blender_archive(part, version);
  // Runs before the result is checked, so the archive goes whether or not unpacking worked.
  remove_quietly(part);
  if (!unpacked) return fail(unpacked.error());

  // The list is newest first, so entry 0 stays. Each entry is a program path, and its parent is
  // the version folder that gets deleted; a folder that can't be removed doesn't fail the install.
  const auto downloads = list_downloaded_blenders();
  for (std::size_t i = 1; i < downloads.size(); ++i) remove_quietly(downloads[i].parent_path());
  return installed;
}

}  // namespace corvane::getblender
