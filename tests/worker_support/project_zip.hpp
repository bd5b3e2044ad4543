/*
 * Writes a ZIP file to disk in one call: the format and the output are set first, then each entry
 * goes out as a header followed by its data, in the order given, with the optional link last.
 */
#pragma once
// ZIP projects for worker tests, written with libarchive as the pool stores
// them: plain files, folder entries (names ending in "/") and, on request, one
// symbolic link.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

inline void write_zip(const std::filesystem::path& path,
                      const std::vector<std::pair<std::string, std::string>>& entries,
                      const std::string& symlink = "") {
  std::unique_ptr<archive, decltype(&archive_write_free)> zip(archive_write_new(),
                                                              archive_write_free);
  archive_write_set_format_zip(zip.get());
  archive_write_open_filename(zip.get(), path.c_str());
  auto add = [&](const std::string& name, unsigned mode, const std::string& data) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    // True for regular files, the only entries with data after the header; it does not choose a
    // compression method.
    const bool stored = (mode & 0170000) == AE_IFREG;
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_mode(e.get(), mode);
    // For a link, `data` is the target, kept in the header, so the size below is 0.
    if ((mode & 0170000) == AE_IFLNK) archive_entry_set_symlink(e.get(), data.c_str());
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(stored ? data.size() : 0));
    archive_write_header(zip.get(), e.get());
    if (stored) archive_write_data(zip.get(), data.data(), data.size());
  };
  // The empty check comes first because back() on an empty string is undefined.
  for (const auto& [name, data] : entries)
    add(name, !name.empty() && name.back() == '/' ? AE_IFDIR | 0755 : AE_IFREG | 0644, data);
  if (!symlink.empty()) add(symlink, AE_IFLNK | 0777, "/etc/passwd");
  // Closing writes the central directory, without which the archive is incomplete.
  archive_write_close(zip.get());
}

}  // namespace corvane::testing
