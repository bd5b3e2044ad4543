// GTK takes LC_ALL, LC_NUMERIC or LANG from the environment at start, so
// every number the program writes is checked here under locales whose
// decimal separator is a comma. Where the machine has none compiled, the
// test compiles its own into a private LOCPATH with localedef.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ui_state.hpp"
#include "foundation/json_text.hpp"
#include "foundation/settings.hpp"
#include "submit/dedup_upload.hpp"
#include "support/paths.hpp"
#include "worker/timings.hpp"

namespace corvane {
namespace {

using testing::TempDir;

std::string printf_one_decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Switches the whole process to `name` for one test, compiling the locale
// into `folder` first when the system does not have it.
class CommaLocale {
 public:
  CommaLocale(const std::string& name, const std::string& source, const TempDir& folder) {
    if (std::setlocale(LC_ALL, name.c_str()) == nullptr) {
      const std::string command = "localedef -i " + source + " -f UTF-8 '" +
                                  (folder.path() / name).string() + "' >/dev/null 2>&1";
      if (std::system(command.c_str()) == 0) {
        ::setenv("LOCPATH", folder.path().c_str(), 1);
        active_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
      }
    } else {
      active_ = true;
    }
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
};

struct LocaleCase {
  const char* name;
  const char* source;
};

class UnderACommaLocale : public ::testing::TestWithParam<LocaleCase> {
 protected:
  TempDir folder;
};

TEST_P(UnderACommaLocale, EveryNumberIsWrittenWithADot) {
  CommaLocale locale(GetParam().name, GetParam().source, folder);
  ASSERT_TRUE(locale.active()) << "cannot switch to " << GetParam().name
                               << " (is the locales package installed?)";
  // The locale really is in force: printf itself writes the comma.
  ASSERT_EQ(printf_one_decimal(12.34), "12,3");

  EXPECT_EQ(one_decimal(12.34), "12.3");
  EXPECT_EQ(one_decimal(0.05), "0.1");
  EXPECT_EQ(megabytes_text(12'345'678), "12.3");
  EXPECT_EQ(project_upload_text(3, 2, 12'345'678, 0), "Uploading 2 files (12.3 MB)…");
  EXPECT_EQ(json_text::plain_number(0.811), "0.811");
  EXPECT_EQ(json_text::number(2.5), "2.5");
  EXPECT_EQ(json_text::fixed_number(1234.56, 2), "1234.56");

  // A score kept in settings.json reads back as the same number.
  Settings settings = default_settings();
  settings.score = 0.811;
  const std::string text = settings_file_text(settings);
  EXPECT_NE(text.find("0.811"), std::string::npos) << text;
  const auto read = parse_settings_text(text);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->score);
  EXPECT_EQ(*read->score, 0.811);

  // What the page reads on every poll.
  UiState state;
  state.score = 1.25;
  state.submit.progress = 0.5;
  const std::string page = serialize_ui_state(state);
  EXPECT_NE(page.find("\"score\":1.25"), std::string::npos) << page;
  EXPECT_NE(page.find("\"progress\":0.5"), std::string::npos) << page;
  EXPECT_EQ(page.find("1,25"), std::string::npos) << page;

  // Answers from the pool and from Blender's markers are read with a dot.
  EXPECT_EQ(nlohmann::json::parse("{\"score\": 0.75}").at("score").get<double>(), 0.75);
}

INSTANTIATE_TEST_SUITE_P(Locales, UnderACommaLocale,
                         ::testing::Values(LocaleCase{"de_DE.UTF-8", "de_DE"},
                                           LocaleCase{"fr_FR.UTF-8", "fr_FR"}),
                         [](const auto& info) { return std::string(info.param.source); });

}  // namespace
}  // namespace corvane
