#include "submit/project_names.hpp"

#include <cstddef>
#include <map>
#include <string_view>
#include <vector>

#include "foundation/json_text.hpp"
#include "shared/projects.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kQuotedNameChars = 200;
// The longest relative path is_safe_relative_path lets through.
constexpr std::size_t kLongestPath = 400;
constexpr char kNameRule[] =
    "without \\ : * ? \" < > | or control characters, and not ending in a blank or a dot";

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

std::string in_quotes(std::string_view bytes) {
  return "\"" + json_text::cut_short(shown_name(bytes), kQuotedNameChars) + "\"";
}

// Workers refuse a name for its characters, or for its length once the bytes
// that are not UTF-8 went out as three each.
std::string rename_text(std::string_view name, std::string_view sent, bool is_scene) {
  const std::string what = is_scene ? "the scene's file name " : "the file name ";
  const std::string text = "Workers can't use " + what + in_quotes(name);
  if (sent.size() > kLongestPath) {
    const std::string reason =
        ": as workers receive it, with its folder and each \\xNN sent as 3 bytes, it is longer "
        "than " +
        std::to_string(kLongestPath) + " bytes.";
    if (is_scene)
      return text + reason + " Save the scene under a shorter name, and submit that file.";
    return text + reason +
           " Rename that file to a shorter name, point the scene at the new name, save, and try "
           "again.";
  }
  if (is_scene)
    return text + ". Save the scene under a name " + kNameRule + ", and submit that file.";
  return text + ". Rename that file (" + kNameRule +
         "), point the scene at the new name, save, and try again.";
}

std::string folder_rename_text(std::string_view folder, std::string_view path) {
  return "Workers can't use the folder name " + in_quotes(folder) + " in " + in_quotes(path) +
         ". Rename that folder (" + kNameRule +
         "), point the scene at the files' new place, save, and try again.";
}

// The parts of a "/"-separated path.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// The text for a file whose name as sent workers refuse: when what they
// refuse is the name of a folder on the way to it, that folder is the one
// to rename.
std::string file_rename_text(const fs::path& project, const ProjectFile& file) {
  const std::string relative = file.path.lexically_relative(project).generic_string();
  const auto sent = path_parts(file.name), on_disk = path_parts(relative);
  if (file.name.size() <= kLongestPath && sent.size() == on_disk.size()) {
    for (std::size_t i = 0; i + 1 < sent.size(); ++i)
      if (!is_safe_relative_path(sent[i])) return folder_rename_text(on_disk[i], relative);
  }
  return rename_text(file.path.filename().string(), file.name, false);
}

// A worker keeps only the last of two files of one name, so the scene would
// render with whichever that is.
std::string same_name_text(const fs::path& project, const ProjectFile& first,
                           const ProjectFile& second) {
  const bool one_folder = first.path.parent_path() == second.path.parent_path();
  auto shown = [&](const fs::path& file) {
    return in_quotes(one_folder ? file.filename().string()
                                : file.lexically_relative(project).string());
  };
  const std::string sent = one_folder ? first.name.substr(first.name.rfind('/') + 1) : first.name;
  return "Workers can't tell apart the file names " + shown(first.path) + " and " +
         shown(second.path) + ": both reach them as " + in_quotes(sent) +
         ". Rename one of them, point the scene at the new name, save, and try again.";
}

}  // namespace

std::string shown_name(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  while (!bytes.empty()) {
    const auto lead = static_cast<unsigned char>(bytes.front());
    const std::size_t length = utf8_length(lead);
    if (length > 0 && length <= bytes.size() && json_text::is_valid_utf8(bytes.substr(0, length))) {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
      continue;
    }
    out += "\\x";
    out += kHex[lead >> 4];
    out += kHex[lead & 0xF];
    bytes.remove_prefix(1);
  }
  return out;
}

std::optional<std::string> unusable_project_name(const fs::path& project,
                                                 const std::vector<ProjectFile>& files,
                                                 const std::string& main) {
  // Blender names the scene in UTF-8, so this is also the name it is sent under.
  if (!is_safe_relative_path(main)) return rename_text(main, main, true);
  std::map<std::string_view, const ProjectFile*> by_name;
  for (const auto& file : files) {
    if (!is_safe_relative_path(file.name)) return file_rename_text(project, file);
    const auto [earlier, added] = by_name.emplace(file.name, &file);
    if (!added) return same_name_text(project, *earlier->second, file);
  }
  return std::nullopt;
}

}  // namespace corvane
