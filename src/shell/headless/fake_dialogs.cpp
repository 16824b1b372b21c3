/*
 * Records dialogs and settles them from data the test has set, with no screen involved. A message
 * dialog takes the next scripted answer, or its callback is parked until answer_open() takes it,
 * oldest first. File choosers answer at once with the stored result, which counts as cancelled
 * until one is set. One mutex guards the data, and callbacks run after it is released.
 */
#include "shell/headless/fake_dialogs.hpp"

namespace dornix::shell {

void FakeDialogService::script(std::vector<MessageAnswer> answers) {
  std::lock_guard guard(mutex_);
  for (auto& a : answers) script_.push_back(std::move(a));
}

bool FakeDialogService::answer_open(MessageAnswer answer) {
  std::function<void(MessageAnswer)> done;
  {
    std::lock_guard guard(mutex_);
    if (open_.empty()) return false;
    done = std::move(open_.front());
    open_.pop_front();
  }
  // Called with the mutex released, since the callback may show another dialog and the mutex is
  // not recursive.
  done(std::move(answer));
  return true;
}

void FakeDialogService::set_open_result(std::optional<std::vector<std::string>> paths) {
  std::lock_guard guard(mutex_);
  open_result_ = std::move(paths);
}

void FakeDialogService::set_save_result(std::optional<std::string> path) {
  std::lock_guard guard(mutex_);
  save_result_ = std::move(path);
}

std::vector<FakeDialogService::Shown> FakeDialogService::shown() const {
  std::lock_guard guard(mutex_);
  return shown_;
}

std::vector<FileDialog> FakeDialogService::file_dialogs() const {
  std::lock_guard guard(mutex_);
  return file_dialogs_;
}

void FakeDialogService::show_message(MessageDialog dialog, std::function<void(MessageAnswer)> done) {
  std::optional<MessageAnswer> answer;
  {
    std::lock_guard guard(mutex_);
    // Without a test hook the dialog is recorded as not opened on the main thread.
    shown_.push_back({dialog, is_main_thread ? is_main_thread() : false});
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    } else {
      // The callback is moved away only here; when a scripted answer exists, it is still intact
      // for the call below.
      open_.push_back(std::move(done));
    }
  }
  if (answer) done(std::move(*answer));
}

void FakeDialogService::pick_open(FileDialog dialog,
                                  std::function<void(std::optional<std::vector<std::string>>)> done) {
  std::optional<std::vector<std::string>> result;
  {
    std::lock_guard guard(mutex_);
    file_dialogs_.push_back(std::move(dialog));
    result = open_result_;
  }
  done(std::move(result));
}

void FakeDialogService::pick_save(FileDialog dialog, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> result;
  {
    std::lock_guard guard(mutex_);
    file_dialogs_.push_back(std::move(dialog));
    result = save_result_;
  }
  done(std::move(result));
}

}  // namespace dornix::shell
