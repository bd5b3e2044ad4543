#pragma once
// The one record the page redraws itself from, gathered from the shared
// records on every poll and written as compact JSON with a fixed key order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "shared/shared.hpp"
#include "submit/submitter.hpp"

namespace corvane {

struct DownloadState {
  bool busy = false;
  std::string text;
};

// Plain copies; the field order is the order of the JSON text.
struct UiState {
  bool logged_in = false;
  std::string server;
  std::string email;
  std::string name;
  bool running = false;
  WorkerStatus status;
  std::vector<std::string> log;
  std::string blender_path;
  bool blender_chosen = false;
  bool use_gpu = true;
  bool idle_only = false;
  std::uint32_t idle_minutes = 5;
  std::optional<double> score;
  std::string device;
  SubmitState submit;
  std::string version;
  std::string update;
  bool autostart = false;
  bool notify = true;
  DownloadState blender_download;
};

// Copies the settings first, alone; then holds the worker status, log,
// submitter, update and download locks together, taken in that order.
UiState get_state(AppContext& app);

// Compact JSON: no blanks outside strings, keys in the record's order, the
// settings file's escapes and number forms, null for a non-finite number or a
// missing job id. Text that is not valid UTF-8 is shown with U+FFFD.
std::string serialize_ui_state(const UiState& state);

// The get_state command: the record as its answer.
CommandOutcome get_state_command(AppContext& app);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace corvane
