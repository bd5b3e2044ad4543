#pragma once
// The self-updater: reads the JSON manifest of the update feed, downloads the
// package for this platform, checks its minisign signature against the public
// key built into the program, and puts it in place of the running program.
//
// Manifest (GET {server}/app/latest.json):
//   {"version": "0.4.0",
//    "platforms": {"linux-x86_64": {"url": "https://.../corvane-0.4.0",
//                                   "signature": "<the whole .minisig text>"}}}
// Only a version above the running one counts as an update; a package URL
// may also be a path starting with "/", taken on the feed's own server.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace corvane {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // manifest addresses, https only; the first is used
  std::uint64_t timeout_seconds = 60;  // each request of the updater
  std::string public_key;              // base64 of a minisign public-key file (152 characters)
  std::string current_version;         // the running program's version
  std::string platform;                // key in the manifest's "platforms"
  std::filesystem::path program;       // the file that install replaces
  std::vector<std::string> arguments;  // what restart passes to the new program (without argv[0])

  // The platform's steps: put the package in place of the program file, and
  // start the program in place of this process (returns only on failure).
  std::function<Status(const std::filesystem::path& program, std::string_view package)> replace_program;
  std::function<Status(const std::filesystem::path& program, const std::vector<std::string>& arguments)>
      start_program;
};

struct AvailableUpdate {
  std::string version;
  std::string url;        // the package's absolute https address
  std::string signature;  // the .minisig text for the package
};

class Updater {
 public:
  virtual ~Updater() = default;
  // nullopt when the feed offers nothing newer for this platform.
  virtual Result<std::optional<AvailableUpdate>> check() = 0;
  // The package bytes, their signature verified.
  virtual Result<std::string> download(const AvailableUpdate& update) = 0;
  // Verifies the bytes again and replaces the program with them. Success
  // means the new program is in place; the caller then restarts.
  virtual Status install(const AvailableUpdate& update, const std::string& package) = 0;
  // Starts the installed program in place of this process; returns only on
  // failure.
  virtual Status restart() = 0;
};

// The feed updater (core); refuses an endpoint that is not https.
Result<std::unique_ptr<Updater>> build_updater(UpdaterConfig config);

// Platform layer from here on.

// The configuration for this program: its version, the built-in public key,
// this platform's manifest key, the running program's file and arguments,
// and the two steps below. Endpoints and time-out are the caller's.
UpdaterConfig platform_updater_config();

// Writes `package` as a new file beside `program`, with the
// program's permissions, and renames it over `program` in one step. On any
// failure `program` is left as it was and no new file remains.
Status replace_program_file(const std::filesystem::path& program, std::string_view package);

// Replaces this process with `program` run with `arguments`.
// Returns only on failure.
Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace corvane
