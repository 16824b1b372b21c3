/*
 * Lets an end-to-end test steer and observe a running shell through two JSON files. One entry
 * point reads settings from a file next to the executable and overwrites parts of the context. The
 * other wraps a dialog service in a decorator that appends a line for each message dialog shown
 * and answered, then passes the call on; file pickers pass through unlogged.
 */
#include "test_build.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

namespace dornix::test_build {

namespace {

namespace fs = std::filesystem;

// If the link cannot be read, the path is empty and the result is just `name`, relative to the
// working directory.
fs::path beside_executable(const char* name) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / name;
}

class LoggedDialogs final : public shell::DialogService {
 public:
  explicit LoggedDialogs(std::shared_ptr<shell::DialogService> inner) : inner_(std::move(inner)) {}

  void show_message(shell::MessageDialog dialog, std::function<void(shell::MessageAnswer)> done) override {
    nlohmann::json labels = nlohmann::json::array();
    for (auto place : dialog.buttons.place_list())
      labels.push_back(shell::message_answer_text(shell::answer_for_place(dialog.buttons, place)));
    // Logged before the dialog is handed on, so "shown" precedes "answered" even when the inner
    // service answers at once; `dialog` is also moved from below.
    write({{"event", "shown"},
           {"pid", ::getpid()},
           {"title", dialog.title},
           {"message", dialog.message},
           {"buttons", labels}});
    // The callback keeps a bare `this`, so this object must outlive every open dialog.
    inner_->show_message(std::move(dialog), [this, done = std::move(done)](shell::MessageAnswer answer) {
      write({{"event", "answered"}, {"pid", ::getpid()}, {"answer", shell::message_answer_text(answer)}});
      done(std::move(answer));
    });
  }
  void pick_open(shell::FileDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    inner_->pick_open(std::move(dialog), std::move(done));
  }
  void pick_save(shell::FileDialog dialog, std::function<void(std::optional<std::string>)> done) override {
    inner_->pick_save(std::move(dialog), std::move(done));
  }

 private:
  void write(const nlohmann::json& line) {
    std::lock_guard guard(mutex_);
    // Opened and closed for each line, so a reader sees it as soon as this returns.
    std::ofstream(log_, std::ios::app) << line.dump() << "\n";
  }
  std::shared_ptr<shell::DialogService> inner_;
  std::mutex mutex_;
  // Outside the install folder, which an update replaces.
  fs::path log_ =
      fs::path(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/tmp") / "dornix-dialogs.jsonl";
};

}  // namespace

void apply(shell::AppContext& context) {
  std::ifstream in(beside_executable("update-test.json"));
  if (!in) return;
  // With exceptions off, malformed text gives a discarded value, which the object check below
  // rejects.
  const auto settings = nlohmann::json::parse(in, nullptr, false);
  if (!settings.is_object()) return;
  if (settings.contains("updater")) context.settings.plugin_settings["updater"] = settings["updater"];
  if (settings.contains("version"))
    if (auto v = base::SemVer::parse(settings["version"].get<std::string>())) context.package_identity.version = *v;
}

std::shared_ptr<shell::DialogService> logged(std::shared_ptr<shell::DialogService> service) {
  return std::make_shared<LoggedDialogs>(std::move(service));
}

}  // namespace dornix::test_build
