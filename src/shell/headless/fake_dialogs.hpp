#pragma once
// A dialog service for tests: records every dialog and answers from a script, or holds the
// dialog open until the test answers it.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/services/dialogs.hpp"

namespace dornix::shell {

class FakeDialogService final : public DialogService {
 public:
  struct Shown {
    MessageDialog dialog;
    bool main_thread = false;  // whether it was opened on the loop's thread
  };

  // The answers of the next message dialogs, in order; a dialog shown when none is left stays
  // open until answer_open() is called.
  void script(std::vector<MessageAnswer> answers);
  // Answers the oldest open message dialog; false when none is open.
  bool answer_open(MessageAnswer answer);
  // File choosers answer with these (none: cancelled).
  void set_open_result(std::optional<std::vector<std::string>> paths);
  void set_save_result(std::optional<std::string> path);

  std::vector<Shown> shown() const;
  std::vector<FileDialog> file_dialogs() const;

  // Set by the test: tells whether the caller runs on the main thread.
  std::function<bool()> is_main_thread;

  void show_message(MessageDialog dialog, std::function<void(MessageAnswer)> done) override;
  void pick_open(FileDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void pick_save(FileDialog dialog, std::function<void(std::optional<std::string>)> done) override;

 private:
  mutable std::mutex mutex_;
  std::deque<MessageAnswer> script_;
  std::deque<std::function<void(MessageAnswer)>> open_;
  std::vector<Shown> shown_;
  std::vector<FileDialog> file_dialogs_;
  std::optional<std::vector<std::string>> open_result_;
  std::optional<std::string> save_result_;
};

}  // namespace dornix::shell
