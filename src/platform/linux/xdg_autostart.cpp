// Start at log-in through an XDG autostart entry. The entry is ours when it
// carries our marker key; it counts as enabled only when it also starts this
// very program with --hidden and no desktop setting has switched it off.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/linux_facilities.hpp"

namespace corvane {

namespace {

constexpr const char* kEntryName = "io.corvane.desktop.desktop";
constexpr const char* kMarkerKey = "X-Corvane-Autostart";

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_dir != nullptr)
    return user->pw_dir;
  return "/";
}

// One argument of an Exec line, quoted as the desktop entry format asks, then
// escaped as a string value (backslashes doubled, control characters named)
// with "%" doubled so it is not taken for a field code.
std::string exec_argument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  return value;
}

std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> entry_keys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(text);
  std::string line;
  bool in_entry = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_entry || equals == std::string::npos) continue;
    keys.emplace(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
  }
  return keys;
}

std::string value_of(const std::map<std::string, std::string>& keys, const std::string& key) {
  auto found = keys.find(key);
  return found == keys.end() ? "" : found->second;
}

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(std::filesystem::path program)
      : exec_(exec_argument(program.string()) + " --hidden") {}

  Status enable() override {
    const std::filesystem::path file = xdg_autostart_file();
    const std::filesystem::path temporary = file.string() + ".tmp";
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return cannot_write(file, error.message());
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << entry_text();
      out.close();
      if (!out) {
        const std::string reason = std::strerror(errno);
        std::filesystem::remove(temporary, error);
        return cannot_write(file, reason);
      }
    }
    std::filesystem::rename(temporary, file, error);
    if (error) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return cannot_write(file, error.message());
    }
    return {};
  }

  Status disable() override {
    const std::filesystem::path file = xdg_autostart_file();
    auto keys = read_entry(file);
    // Someone else's entry under our name is left alone.
    if (!keys || value_of(*keys, kMarkerKey) != "true") return {};
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error && error != std::errc::no_such_file_or_directory)
      return fail("can't remove the autostart entry " + file.string() + ": " + error.message());
    return {};
  }

  bool is_enabled() override {
    auto keys = read_entry(xdg_autostart_file());
    return keys && value_of(*keys, kMarkerKey) == "true" && value_of(*keys, "Exec") == exec_ &&
           value_of(*keys, "Hidden") != "true" &&
           value_of(*keys, "X-GNOME-Autostart-enabled") != "false";
  }

 private:
  std::string entry_text() const {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Corvane\n"
           "Comment=Corvane desktop worker\n"
           "Exec=" + exec_ + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n" +
           std::string(kMarkerKey) + "=true\n";
  }

  static std::optional<std::map<std::string, std::string>> read_entry(
      const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return entry_keys(text.str());
  }

  static Status cannot_write(const std::filesystem::path& file, const std::string& reason) {
    return fail("can't write the autostart entry " + file.string() + ": " + reason);
  }

  std::string exec_;
};

}  // namespace

std::filesystem::path xdg_autostart_file() {
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
    config = xdg;
  else
    config = home_dir() / ".config";
  return config / "autostart" / kEntryName;
}

std::shared_ptr<Autostart> make_xdg_autostart(const std::filesystem::path& program_path) {
  std::error_code error;
  std::filesystem::path program = std::filesystem::absolute(program_path, error);
  if (error) program = program_path;
  return std::make_shared<XdgAutostart>(program.lexically_normal());
}

}  // namespace corvane
