#pragma once
// Native file and folder dialogs. The calls block the calling thread until the
// user answers; they must not be made on the thread that runs the event loop
// (the implementation runs the dialog there and waits for it).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct FileFilter {
  std::string name;                     // "Blender scene"
  std::vector<std::string> extensions;  // {"blend"}, without the dot
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // nullopt when the user cancels.
  virtual std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                         const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
};

}  // namespace corvane
