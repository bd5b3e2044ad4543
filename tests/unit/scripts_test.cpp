/*
 * Writes the carried Python scripts to disk and runs those written copies in a real Blender. The
 * Blender tests share one temporary folder, filled once for the suite. The render tests make a
 * scene, hand the script its order as JSON after "--" and judge the run by meta.json, the log and
 * the images; the GPU test runs a small script of its own. The programs blender, compare and
 * convert have to be on the path.
 */
#include "shared/scripts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/embedded.hpp"
#include "support/paths.hpp"
#include "worker_support/blender_run.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::make_scene;
using testing::png_info;
using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

TEST(WriteScripts, WritesEveryCarriedScriptOverAnyCopyOnDisk) {
  TempDir dir;
  const auto folder = dir.path() / "data" / "scripts";
  fs::create_directories(folder);
  // Text that differs from the carried script: if existing files were skipped, the comparison for
  // this name would fail.
  write_file(folder / "render_task.py", "print('edited by someone')");

  ASSERT_TRUE(write_scripts(folder).ok());
  for (const char* name : {"render_task.py", "benchmark_task.py", "gpu_setup.py", "selftest.py"}) {
    const auto carried = embedded::embedded_scripts(name);
    ASSERT_TRUE(carried) << name;
    EXPECT_EQ(read_file(folder / name), std::string(*carried)) << name;
  }
  for (auto name : embedded::embedded_scripts_names())
    EXPECT_TRUE(fs::exists(folder / std::string(name))) << name;
}

TEST(WriteScripts, ReportsTheFolderAndTheFileThatCouldNotBeWritten) {
  TempDir dir;
  // A plain file as the parent makes creating the folder fail for root too, which a permission bit
  // would not.
  write_file(dir.path() / "blocked", "a file where the folder should be");
  const auto no_folder = write_scripts(dir.path() / "blocked" / "scripts");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "Not a directory");

  const auto folder = dir.path() / "scripts";
  // A folder that bears a script's name cannot be opened for writing, so the folder step succeeds
  // and the failure comes from this one file.
  fs::create_directories(folder / "benchmark_task.py");
  const auto no_file = write_scripts(folder);
  ASSERT_FALSE(no_file.ok());
  EXPECT_EQ(no_file.error(),
            "can't write " + (folder / "benchmark_task.py").string() + ": Is a directory");
  // The scripts before the failing one stay written.
  EXPECT_TRUE(fs::exists(folder / "render_task.py"));
}

// The scripts in the real Blender, on scenes that Blender makes itself.
class BlenderScripts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    scripts_ = dir_->path() / "scripts";
    ASSERT_TRUE(write_scripts(scripts_).ok());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Runs render_task.py on the scene with the order; the parsed meta.json.
  json render(const fs::path& scene, json order, const std::string& out_name) {
    // Each run needs a name of its own: an existing folder is accepted here, and an old meta.json
    // in it would be read as this run's result.
    const auto out = dir_->path() / out_name;
    fs::create_directories(out);
    order["out_dir"] = out.string();
    log_ = out / "blender.log";
    // Blender handles its arguments in order, so the scene comes before --python and is open when
    // the script starts. What follows "--" is left to the script, and the order travels there as
    // one argument. --disable-autoexec keeps Python stored in the scene from running.
    const int code = run_program({"blender", "-b", "--disable-autoexec", scene.string(), "--python",
                                  (scripts_ / "render_task.py").string(), "--", order.dump()},
                                 log_);
    EXPECT_EQ(code, 0) << read_file(log_);
    // Without meta.json the text is empty, and parsing with exceptions off gives a discarded
    // value, which the callers notice by is_object().
    meta_text_ = fs::exists(out / "meta.json") ? read_file(out / "meta.json") : "";
    return json::parse(meta_text_, nullptr, false);
  }

  // Root mean square difference (0 to 1) of two images, by ImageMagick.
  static double rmse(const fs::path& a, const fs::path& b) {
    // compare prints the metric to stderr, hence 2>&1, and null: drops the difference image. The
    // paths stand in single quotes, so they must not contain one.
    const std::string command =
        "compare -metric RMSE '" + a.string() + "' '" + b.string() + "' null: 2>&1";
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    std::array<char, 256> text{};
    const auto got = std::fread(text.data(), 1, text.size() - 1, pipe.get());
    const std::string out(text.data(), got);
    // The output looks like "1234.5 (0.0188)": the value in brackets is the one scaled to 0 to 1,
    // and stod stops at the closing bracket. Without a bracket there is no metric, and 1.0 counts
    // as the greatest difference.
    const auto open = out.find('(');
    return open == std::string::npos ? 1.0 : std::stod(out.substr(open + 1));
  }

  // Cuts out rect, given as left, top, right, bottom with the last two exclusive. ImageMagick
  // wants size and offset: [33, 0, 67, 20] becomes 34x20+33+0.
  static fs::path crop(const fs::path& image, const json& rect, const std::string& name) {
    const int x0 = rect[0], y0 = rect[1], x1 = rect[2], y1 = rect[3];
    const auto out = dir_->path() / name;
    const std::string geometry = std::to_string(x1 - x0) + "x" + std::to_string(y1 - y0) + "+" +
                                 std::to_string(x0) + "+" + std::to_string(y0);
    const std::string command =
        "convert '" + image.string() + "' -crop " + geometry + " +repage '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return out;
  }

  static TempDir* dir_;
  static fs::path scripts_;
  fs::path log_;
  std::string meta_text_;
};
TempDir* BlenderScripts::dir_ = nullptr;
fs::path BlenderScripts::scripts_;

TEST_F(BlenderScripts, ProbeDescribesTheSceneAndItsMissingFiles) {
  const auto scene = dir_->path() / "probe" / "missing.blend";
  fs::create_directories(scene.parent_path());
  // Text, not an image, yet the probe must not list it: the file is there, and that is enough.
  write_file(scene.parent_path() / "present.png", "exists on this PC");
  // Half of 129 by 97 is cut down to 64 by 48, and 30 / 1.001 is reported as 29.97. The packed
  // image and the one held only by a fake user must not be listed, the Windows path has to lose
  // its folders, and winpath.png occurs twice but is listed once.
  ASSERT_TRUE(make_scene(scene, R"(
scene.render.resolution_x = 129
scene.render.resolution_y = 97
scene.render.resolution_percentage = 50
scene.render.fps = 30
scene.render.fps_base = 1.001
scene.frame_start = 3
scene.frame_end = 40
scene.frame_step = 2
scene.frame_current = 7
mat = bpy.data.materials.new('m')
mat.use_nodes = True
bpy.data.objects['Cube'].data.materials.append(mat)
def use(name, path):
    image = bpy.data.images.new(name, 4, 4)
    image.source = 'FILE'
    image.filepath = path
    mat.node_tree.nodes.new('ShaderNodeTexImage').image = image
    return image
use('win', 'C:\\Users\\owner\\textures\\winpath.png')
use('here', '//present.png')
packed = use('packed', '//packed_missing.png')
packed.source = 'GENERATED'
packed.pack()
packed.source = 'FILE'
unused = bpy.data.images.new('unused', 4, 4)
unused.source = 'FILE'
unused.filepath = '//fake_user_only.png'
unused.use_fake_user = True
use('again', '//other/winpath.png')
use('folder', '//textures/')
for i in range(30):
    use('t%02d' % i, '//textures/missing_%02d.png' % i)
)"));

  const auto meta = render(scene, {{"kind", "probe"}}, "probe_out");
  ASSERT_TRUE(meta.is_object()) << read_file(log_);
  // These two and 18 numbered names make 20, though 32 different names are missing: the list stops
  // at 20. A path that ends in a slash is listed by its folder's name.
  std::vector<std::string> missing = {"winpath.png", "textures"};
  for (int i = 0; i < 18; ++i)
    missing.push_back("missing_" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".png");
  json expected_missing = missing;
  const std::string expected =
      R"({"frame_start": 3, "frame_end": 40, "frame_step": 2, "frame_current": 7, "fps": 29.97, )"
      R"("width": 64, "height": 48, "engine": "CYCLES", "camera": "Camera", "samples": 1, "blender": )" +
      json(meta["blender"]).dump() + R"(, "files": [], "missing": )" +
      expected_missing.dump(-1, ' ', false) + "}";
  // json::dump has no blank after commas inside the array: compare parsed
  // values for the list and the raw text for everything before it.
  EXPECT_EQ(meta["missing"], expected_missing);
  // The raw text shows the order of the keys and the form of the numbers, which parsing would
  // hide.
  EXPECT_EQ(meta_text_.substr(0, meta_text_.find("\"missing\"")),
            expected.substr(0, expected.find("\"missing\"")));
  EXPECT_NE(read_file(log_).find("CORVANE_DONE " + meta_text_ + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_->path() / "probe_out" / "frame_00001.png"));
}

TEST_F(BlenderScripts, FramesRenderEveryStepAsRgbaPngWhateverTheSceneSays) {
  const auto scene = dir_->path() / "jpeg.blend";
  // Taken over by the script, these settings would change the file name, the format or the
  // rendered area.
  ASSERT_TRUE(make_scene(scene, R"(
scene.render.image_settings.file_format = 'JPEG'
scene.render.image_settings.color_mode = 'RGB'
scene.render.use_file_extension = False
scene.render.use_border = True
scene.render.border_max_x = 0.5
)"));
  // 1 to 10 in steps of 3 gives 1, 4, 7 and 10; the end frame counts when a step lands on it.
  const auto meta = render(scene,
                           {{"kind", "frames"},
                            {"frame_start", 1},
                            {"frame_end", 10},
                            {"frame_step", 3},
                            {"gpu", false}},
                           "frames_out");
  ASSERT_TRUE(meta.is_object()) << read_file(log_);
  // rfind from position 0 tests the start of the text: width must be the first key, which the
  // parsed object can't show since it sorts its keys.
  EXPECT_EQ(meta_text_.rfind(R"({"width": 64, "height": 48, "blender": )", 0), 0u) << meta_text_;
  EXPECT_EQ(meta["device"], "CPU");
  EXPECT_EQ(meta["engine"], "CYCLES");
  EXPECT_EQ(meta["files"],
            json({"frame_00001.png", "frame_00004.png", "frame_00007.png", "frame_00010.png"}));
  std::vector<std::string> keys;
  for (auto& [key, value] : meta["frame_seconds"].items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_number());
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "10", "4", "7"}));
  EXPECT_FALSE(meta.contains("tile"));
  for (const auto& name : meta["files"]) {
    const auto info = png_info(dir_->path() / "frames_out" / name.get<std::string>());
    ASSERT_TRUE(info) << name;
    EXPECT_EQ(info->width, 64u);
    EXPECT_EQ(info->height, 48u);
    EXPECT_EQ(info->colour_type, 6) << "RGBA";
  }
}

TEST_F(BlenderScripts, TilesCountFromTheTopLeftAndHoldOnlyTheirRect) {
  // A light low on the left and a plane behind: the image differs from top to
  // bottom and from left to right, so a misplaced tile shows.
  const auto scene = dir_->path() / "tiles.blend";
  // Odd sizes make the halves unequal: 67 splits at 33 and 41 at 20, so a wrong rounding changes a
  // tile's size.
  ASSERT_TRUE(make_scene(scene, R"(
scene.render.resolution_x = 67
scene.render.resolution_y = 41
scene.cycles.samples = 4
bpy.data.objects['Cube'].location = (1.5, 0.0, -1.2)
)"));
  const auto full =
      render(scene, {{"kind", "frames"}, {"frame_start", 1}, {"frame_end", 1}, {"gpu", false}},
             "full_out");
  ASSERT_TRUE(full.is_object()) << read_file(log_);
  const auto full_image = dir_->path() / "full_out" / "frame_00001.png";

  // flipped is about where a tile would land if its rows were counted from the bottom, as
  // Blender's own border is. It keeps the tile's size, because both crops are compared with the
  // same tile image: tile 2 is 21 rows high, and so is 0 to 21.
  struct Case {
    int tile;
    json rect;
    json flipped;  // the same columns in the other row
  };
  // With two columns, tile 1 is the right one of the top row and tile 2 the left one of the bottom
  // row. Counting down the columns would swap them.
  const std::vector<Case> cases = {
      {1, {33, 0, 67, 20}, {33, 20, 67, 40}},
      {2, {0, 20, 33, 41}, {0, 0, 33, 21}},
  };
  for (const auto& c : cases) {
    const auto name = "tile_" + std::to_string(c.tile) + "_out";
    const auto meta = render(scene,
                             {{"kind", "tiles"},
                              {"tile", c.tile},
                              {"tiles_x", 2},
                              {"tiles_y", 2},
                              {"frame_start", 1},
                              {"gpu", false},
                              {"job_name", "passes through"}},
                             name);
    ASSERT_TRUE(meta.is_object()) << read_file(log_);
    EXPECT_EQ(meta["tile"], c.tile);
    EXPECT_EQ(meta["rect"], c.rect);
    EXPECT_EQ(meta["frame_seconds"], json::object());
    EXPECT_NE(meta_text_.find(R"("missing": [], "tile": )"), std::string::npos) << meta_text_;
    const auto tile_image = dir_->path() / name / ("tile_00" + std::to_string(c.tile) + ".png");
    EXPECT_EQ(meta["files"], json::array({tile_image.filename().string()}));
    const auto info = png_info(tile_image);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, c.rect[2].get<unsigned>() - c.rect[0].get<unsigned>());
    EXPECT_EQ(info->height, c.rect[3].get<unsigned>() - c.rect[1].get<unsigned>());
    const double same = rmse(crop(full_image, c.rect, name + "_crop.png"), tile_image);
    const double other = rmse(crop(full_image, c.flipped, name + "_flip.png"), tile_image);
    // The tile may differ slightly from the full render, and the other row must differ more than
    // three times as much. On a plain image both values would be 0, and 0 > 0 fails, so a scene
    // without contrast can't pass.
    EXPECT_LT(same, 0.02) << "tile " << c.tile;
    EXPECT_GT(other, 3 * same) << "tile " << c.tile;
  }
}

TEST_F(BlenderScripts, ThreeTilesSplitAThousandPixelsAt333And666) {
  const auto scene = dir_->path() / "wide.blend";
  ASSERT_TRUE(
      make_scene(scene, "scene.render.resolution_x = 1000\nscene.render.resolution_y = 4\n"));
  // Edges are rounded down: 1000 / 3 gives 333 and 2000 / 3 gives 666, so the last tile is 334
  // wide. A right edge is the next left edge, which leaves no gap and no overlap. Tile 0 is listed
  // so that the tile number can be the index; the loop starts at 1.
  const std::vector<json> rects = {{0, 0, 333, 4}, {333, 0, 666, 4}, {666, 0, 1000, 4}};
  for (int tile = 1; tile <= 2; ++tile) {
    const auto name = "wide_" + std::to_string(tile);
    const auto meta = render(scene,
                             {{"kind", "tiles"},
                              {"tile", tile},
                              {"tiles_x", 3},
                              {"tiles_y", 1},
                              {"frame_start", 1},
                              {"gpu", false}},
                             name);
    ASSERT_TRUE(meta.is_object()) << read_file(log_);
    EXPECT_EQ(meta["rect"], rects[tile]);
    const auto info = png_info(dir_->path() / name / ("tile_00" + std::to_string(tile) + ".png"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, rects[tile][2].get<unsigned>() - rects[tile][0].get<unsigned>());
  }
}

TEST_F(BlenderScripts, GpuSetupLeavesOtherEnginesAndGpulessMachinesAlone) {
  const auto probe = dir_->path() / "gpu_probe.py";
  write_file(probe, R"(
import bpy, sys
sys.path.insert(0, sys.argv[sys.argv.index('--') + 1])
from gpu_setup import enable_gpu
scene = bpy.context.scene
scene.render.engine = 'BLENDER_WORKBENCH'
print('WORKBENCH', enable_gpu(scene))
scene.render.engine = 'CYCLES'
scene.cycles.device = 'CPU'
print('CYCLES', enable_gpu(scene), scene.cycles.device)
)");
  const auto log = dir_->path() / "gpu_probe.log";
  ASSERT_EQ(run_program({"blender", "-b", "--factory-startup", "--python", probe.string(), "--",
                         scripts_.string()},
                        log),
            0);
  // Blender returns 0 by default even when a --python script raises, so the printed lines are what
  // proves that both calls finished.
  const auto text = read_file(log);
  EXPECT_NE(text.find("WORKBENCH n/a\n"), std::string::npos) << text;
  // This machine has no GPU that Cycles can use.
  EXPECT_NE(text.find("CYCLES CPU CPU\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane
