// The folders of src/ are layers, and an include may only name a file of its
// own layer or of one below it. This reads every include of src/ and names
// each one that runs upwards (or names a folder that is no layer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

// Bottom to top. The program's own source, src/main.cpp, sits above them all.
const std::vector<std::string> kLayers = {"foundation", "platform", "shared", "blender", "worker",
                                          "submit",     "app",      "platform/linux"};
constexpr int kProgram = 8;

// The layer of a path below src/, as its place in kLayers.
std::optional<int> layer_of(const std::string& path) {
  if (path == "main.cpp") return kProgram;
  std::optional<int> found;
  for (int i = 0; i < static_cast<int>(kLayers.size()); ++i) {
    const std::string folder = kLayers[i] + "/";
    // The deepest folder wins: platform/linux/x.cpp is the Linux layer.
    if (path.starts_with(folder) && path.find('/', folder.size()) == std::string::npos) found = i;
  }
  return found;
}

std::string layer_name(int layer) { return layer == kProgram ? "the program" : kLayers[layer]; }

// One text per include that breaks the order: "{file}:{line}: ...".
std::vector<std::string> upward_includes(const fs::path& src) {
  static const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src))
    if (entry.is_regular_file() && (entry.path().extension() == ".cpp" || entry.path().extension() == ".hpp"))
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  std::vector<std::string> problems;
  for (const fs::path& file : files) {
    const std::string name = file.lexically_relative(src).generic_string();
    const std::optional<int> own = layer_of(name);
    if (!own) {
      problems.push_back("src/" + name + ": lies in no layer");
      continue;
    }
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (!std::regex_search(line, match, include)) continue;
      const std::string target = match[1];
      const std::string where = "src/" + name + ":" + std::to_string(number) + ": ";
      const std::optional<int> theirs = layer_of(target);
      if (!theirs)
        problems.push_back(where + "includes " + target + ", which lies in no layer");
      else if (*theirs > *own)
        problems.push_back(where + layer_name(*own) + " includes " + target + " of the higher layer " +
                           layer_name(*theirs));
    }
  }
  return problems;
}

TEST(Layers, EveryIncludeOfTheSourcesRunsDownwards) {
  EXPECT_THAT(upward_includes(testing::source_dir() / "src"), IsEmpty());
}

struct Case {
  std::string file;
  std::string text;
  std::vector<std::string> problems;
};

class LayersOfATree : public ::testing::TestWithParam<Case> {};

TEST_P(LayersOfATree, AreJudgedByTheFoldersOfBothEnds) {
  const Case& c = GetParam();
  testing::TempDir src;
  fs::create_directories((src.path() / c.file).parent_path());
  std::ofstream(src.path() / c.file) << c.text;
  EXPECT_EQ(upward_includes(src.path()), c.problems);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayersOfATree,
    ::testing::Values(
        Case{"app/commands.cpp",
             "#include \"app/commands.hpp\"\n#include \"submit/submit.hpp\"\n#include \"foundation/result.hpp\"\n",
             {}},
        Case{"platform/linux/keyring.cpp", "#include \"platform/credentials.hpp\"\n#include \"app/commands.hpp\"\n", {}},
        Case{"main.cpp", "#include \"platform/linux/main_thread.hpp\"\n", {}},
        Case{"foundation/a.cpp", "#include <worker/worker.hpp>\n// #include \"worker/worker.hpp\"\n", {}},
        Case{"blender/sandbox.cpp",
             "#include \"blender/sandbox.hpp\"\n\n  #  include \"worker/worker.hpp\"\n",
             {"src/blender/sandbox.cpp:3: blender includes worker/worker.hpp of the higher layer worker"}},
        Case{"platform/tray.hpp", "#include \"platform/linux/main_thread.hpp\"\n",
             {"src/platform/tray.hpp:1: platform includes platform/linux/main_thread.hpp of the higher layer "
              "platform/linux"}},
        Case{"app/x.cpp", "#include \"main.cpp\"\n",
             {"src/app/x.cpp:1: app includes main.cpp of the higher layer the program"}},
        Case{"shared/x.cpp", "#include \"core/settings.hpp\"\n",
             {"src/shared/x.cpp:1: includes core/settings.hpp, which lies in no layer"}},
        Case{"core/settings.cpp", "#include \"foundation/result.hpp\"\n", {"src/core/settings.cpp: lies in no layer"}},
        Case{"worker/deeper/x.cpp", "", {"src/worker/deeper/x.cpp: lies in no layer"}}));

}  // namespace
}  // namespace corvane
