#pragma once
// What the job tests share: a logged-in user against the development pool
// (settings.json in a fresh data folder, the key in the real keyring), the
// page's way of invoking commands, and small desktop doubles for the dialog
// and the file manager, which cannot be driven in a test.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "foundation/settings.hpp"
#include "foundation/task_pool.hpp"
#include "platform/credentials.hpp"
#include "support/dev_pool.hpp"
#include "support/paths.hpp"

namespace corvane::testing {

inline std::string png_bytes(std::size_t size) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  while (bytes.size() < size) bytes.push_back(static_cast<char>('a' + bytes.size() % 26));
  bytes.resize(size);
  return bytes;
}

// A ZIP archive holding the given (name, content) entries, names unchanged
// (so hostile ones can be made too).
inline std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto file = dir.path() / ("entry" + std::to_string(i));
    write_file(file, entries[i].second);
    list.push_back({entries[i].first, file.string()});
  }
  write_file(dir.path() / "list.json", list.dump());
  const auto zip = dir.path() / "out.zip";
  const std::string command = "python3 -c 'import json,sys,zipfile\n"
                              "z=zipfile.ZipFile(sys.argv[2],\"w\",zipfile.ZIP_DEFLATED)\n"
                              "[z.write(p,n) for n,p in json.load(open(sys.argv[1]))]\n"
                              "z.close()' '" +
                              (dir.path() / "list.json").string() + "' '" + zip.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make a zip");
  return read_file(zip);
}

// A data folder of its own with settings.json, and the key in the keyring.
class LoggedInUser {
 public:
  explicit LoggedInUser(DevPool& pool) : pool_(pool) {}
  ~LoggedInUser() { delete_api_key(pool_.url()); }

  void log_in(const std::string& name = "alice") {
    Settings settings = default_settings();
    settings.server = pool_.url();
    settings.email = name + "@example.com";
    settings.name = name;
    save_settings(settings);
    const Status stored = store_api_key(pool_.url(), "key-" + name);
    if (!stored) throw std::runtime_error(stored.error());
  }
  void log_out() { delete_api_key(pool_.url()); }

  const std::filesystem::path& data_folder() const { return home_.path(); }

 private:
  DevPool& pool_;
  TempDir home_;
  ScopedEnv env_{"CORVANE_DESKTOP_HOME", home_.path().c_str()};
};

class FakeDialogs : public Dialogs {
 public:
  std::optional<std::filesystem::path> folder;
  std::vector<std::string> titles;

  std::optional<std::filesystem::path> pick_file(const std::string& title, const std::vector<FileFilter>&) override {
    std::lock_guard lock(mutex_);
    titles.push_back(title);
    return std::nullopt;
  }
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
    std::lock_guard lock(mutex_);
    titles.push_back(title);
    return folder;
  }

 private:
  std::mutex mutex_;
};

class FakeOpener : public Opener {
 public:
  std::vector<std::filesystem::path> revealed;
  bool fail_reveal = false;

  Status open_url(const std::string&) override { return {}; }
  Status reveal(const std::filesystem::path& item) override {
    std::lock_guard lock(mutex_);
    revealed.push_back(item);
    if (fail_reveal) return fail("no file manager");
    return {};
  }

 private:
  std::mutex mutex_;
};

// Invokes commands the way the page does and waits for the one answer.
class PageCommands {
 public:
  PageCommands() {
    app.shared = new_shared(load_settings());
    app.submitter = std::make_shared<Submitter>();
    app.update = std::make_shared<UpdateStatus>();
    app.download = std::make_shared<getblender::Status>();
    app.dialogs = dialogs;
    app.opener = opener;
    app.tasks = std::make_shared<TaskPool>();
    app.run_on_main = [](std::function<void()> f) { f(); };
  }

  CommandOutcome run(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    auto answered = promise->get_future();
    if (!dispatch_command(app, name, args, [promise](CommandOutcome outcome) { promise->set_value(outcome); }))
      throw std::runtime_error("no such command: " + name);
    if (answered.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      throw std::runtime_error("no answer from " + name);
    return answered.get();
  }

  // The answer as JSON; fails the test's expectations through an exception
  // when the command was rejected.
  nlohmann::json answer_of(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    CommandOutcome outcome = run(name, args);
    if (!outcome.ok) throw std::runtime_error(name + " rejected: " + outcome.text);
    return nlohmann::json::parse(outcome.text);
  }

  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  AppContext app;
};

}  // namespace corvane::testing
