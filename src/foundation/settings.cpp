#include "foundation/settings.hpp"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "foundation/json_text.hpp"

namespace corvane {

const char* const kDefaultServer = "https://pools.corvane.example";

namespace {

// An environment variable that is set and holds valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !json_text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The base folder for user data as the XDG convention has it: an absolute
// $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> user_data_home() {
  if (auto xdg = unicode_env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return std::filesystem::path(*xdg);
  if (auto home = unicode_env("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

constexpr std::array<const char*, 14> kFieldNames = {
    "server",  "email", "name",   "blender",       "use_gpu",   "idle_only", "idle_minutes",
    "working", "score", "device", "bench_blender", "bench_gpu", "granted",   "notify"};

bool read_text(const nlohmann::json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool read_bool(const nlohmann::json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

bool read_minutes(const nlohmann::json& value, std::uint32_t& out) {
  // Only integers written without fraction or exponent; nlohmann keeps those
  // apart from floats. A negative integer (other than -0) is out of range.
  std::uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    if (value.get<std::int64_t>() != 0) return false;
  } else {
    return false;
  }
  if (number > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(number);
  return true;
}

bool read_score(const nlohmann::json& value, std::optional<double>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_number()) return false;
  out = value.get<double>();
  return true;
}

bool read_granted(const nlohmann::json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  std::vector<std::string> entries;
  for (const auto& entry : value) {
    if (!entry.is_string()) return false;
    entries.push_back(entry.get<std::string>());
  }
  out = std::move(entries);
  return true;
}

bool read_field(std::size_t index, const nlohmann::json& value, Settings& s) {
  switch (index) {
    case 0:
      return read_text(value, s.server);
    case 1:
      return read_text(value, s.email);
    case 2:
      return read_text(value, s.name);
    case 3:
      return read_text(value, s.blender);
    case 4:
      return read_bool(value, s.use_gpu);
    case 5:
      return read_bool(value, s.idle_only);
    case 6:
      return read_minutes(value, s.idle_minutes);
    case 7:
      return read_bool(value, s.working);
    case 8:
      return read_score(value, s.score);
    case 9:
      return read_text(value, s.device);
    case 10:
      return read_text(value, s.bench_blender);
    case 11:
      return read_bool(value, s.bench_gpu);
    case 12:
      return read_granted(value, s.granted);
    case 13:
      return read_bool(value, s.notify);
  }
  return false;
}

std::optional<std::size_t> field_index(const std::string& key) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i)
    if (key == kFieldNames[i]) return i;
  return std::nullopt;
}

std::string score_text(const std::optional<double>& score) {
  if (!score || !std::isfinite(*score)) return "null";
  return json_text::number(*score);
}

std::string granted_text(const std::vector<std::string>& granted) {
  if (granted.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < granted.size(); ++i) {
    out += "    " + json_text::quote(json_text::lossy_utf8(granted[i]));
    out += i + 1 < granted.size() ? ",\n" : "\n";
  }
  out += "  ]";
  return out;
}

}  // namespace

const std::filesystem::path& start_folder() {
  static const std::filesystem::path folder = [] {
    std::error_code error;
    std::filesystem::path here = std::filesystem::current_path(error);
    return error ? std::filesystem::path("/") : here;
  }();
  return folder;
}

namespace {

std::filesystem::path data_dir_as_configured() {
  if (auto home = unicode_env("CORVANE_DESKTOP_HOME")) return std::filesystem::path(*home);
  if (auto base = user_data_home()) return *base / "Corvane";
  return std::filesystem::path(".") / "Corvane";
}

}  // namespace

std::filesystem::path data_dir() {
  const std::filesystem::path configured = data_dir_as_configured();
  if (configured.is_absolute()) return configured;
  if (configured.empty()) return start_folder();
  return (start_folder() / configured).lexically_normal();
}

std::filesystem::path sandbox_dir() { return data_dir() / "sandbox"; }
std::filesystem::path cache_dir() { return data_dir() / "cache"; }
std::filesystem::path settings_path() { return data_dir() / "settings.json"; }

std::string computer_name() {
  if (auto name = unicode_env("COMPUTERNAME")) return *name;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && json_text::is_valid_utf8(host))
    return host;
  return "Linux PC";
}

Settings default_settings() {
  Settings settings;
  settings.server = kDefaultServer;
  return settings;
}

std::optional<Settings> parse_settings_text(const std::string& text) {
  if (!json_text::is_valid_utf8(text)) return std::nullopt;
  // nlohmann would skip a byte-order mark silently; the file must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;

  // Field names that occur twice in the top-level object are an error; the
  // parser keeps only the last value, so count them while parsing.
  std::set<std::size_t> seen_fields;
  bool duplicate = false;
  const nlohmann::json::parser_callback_t watch_keys =
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
          if (auto index = field_index(parsed.get<std::string>()))
            if (!seen_fields.insert(*index).second) duplicate = true;
        }
        return true;
      };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text, watch_keys, /*allow_exceptions=*/true);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;

  Settings settings = default_settings();
  if (value.is_object()) {
    for (const auto& [key, field_value] : value.items()) {
      const auto index = field_index(key);
      if (index && !read_field(*index, field_value, settings)) return std::nullopt;
    }
    return settings;
  }
  if (value.is_array()) {
    if (value.size() > kFieldNames.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!read_field(i, value[i], settings)) return std::nullopt;
    return settings;
  }
  return std::nullopt;
}

Settings load_settings() {
  std::ifstream in(settings_path(), std::ios::binary);
  if (!in) return default_settings();
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return default_settings();
  return parse_settings_text(text.str()).value_or(default_settings());
}

std::string settings_file_text(const Settings& s) {
  // The loader refuses a file that is not UTF-8 as a whole, which would lose
  // every setting at the next start; a stray byte from outside (a version
  // text Blender printed, say) is replaced rather than written.
  const auto text = [](const std::string& value) {
    return json_text::quote(json_text::lossy_utf8(value));
  };
  const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  const std::array<std::string, 14> values = {text(s.server),
                                              text(s.email),
                                              text(s.name),
                                              text(s.blender),
                                              flag(s.use_gpu),
                                              flag(s.idle_only),
                                              std::to_string(s.idle_minutes),
                                              flag(s.working),
                                              score_text(s.score),
                                              text(s.device),
                                              text(s.bench_blender),
                                              flag(s.bench_gpu),
                                              granted_text(s.granted),
                                              flag(s.notify)};
  std::string out = "{\n";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += "  \"";
    out += kFieldNames[i];
    out += "\": ";
    out += values[i];
    out += i + 1 < values.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

void save_settings(const Settings& settings) {
  const std::filesystem::path folder = data_dir();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string text = settings_file_text(settings);
  const std::filesystem::path temporary = folder / "settings.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return;
  }
  std::filesystem::rename(temporary, folder / "settings.json", ignored);
}

}  // namespace corvane
