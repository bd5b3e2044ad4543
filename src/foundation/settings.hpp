#pragma once
// Where the program keeps its files, and the persisted settings.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct Settings {
  std::string server;
  std::string email;
  std::string name;
  std::string blender;
  bool use_gpu = true;
  bool idle_only = false;
  std::uint32_t idle_minutes = 5;
  bool working = false;
  std::optional<double> score;
  std::string device;
  std::string bench_blender;
  bool bench_gpu = true;
  std::vector<std::string> granted;
  bool notify = true;

  bool operator==(const Settings&) const = default;
};

// The address of the default pool server (scheme and host only, 29 characters).
extern const char* const kDefaultServer;

// The data folder, always absolute: a relative one (from the environment, or
// ./Corvane without a home) is taken from the folder the program started in,
// so every path handed to Blender, which runs in its own work folder, or
// stored in the settings still names the same place.
std::filesystem::path data_dir();
// Reads the folder the program started in; main calls it first, before
// anything could change the working folder.
const std::filesystem::path& start_folder();
std::filesystem::path sandbox_dir();
std::filesystem::path cache_dir();
std::filesystem::path settings_path();
std::string computer_name();

Settings default_settings();
// Never fails: anything wrong with the file gives the defaults.
Settings load_settings();
// Never reports an error; writes settings.tmp and renames it over settings.json.
void save_settings(const Settings& settings);

// The exact text save_settings writes; exposed for tests and for load_settings'
// round trip.
std::string settings_file_text(const Settings& settings);
// Parses the text of settings.json strictly; nullopt for anything malformed.
std::optional<Settings> parse_settings_text(const std::string& text);

}  // namespace corvane
