/*
 * Checks once for an update and leads the user from the offer to the restart or to a failure
 * message. run_update_check ends without a dialog when there is no updater, the check fails or
 * nothing is found; otherwise it repeats the offer for as long as What's new is chosen. An Install
 * answer goes to install_accepted_update, which reports each phase to the pages and ends in a
 * result dialog. Events that cannot be sent are ignored and do not stop the update.
 */
#include "update/update.hpp"

#include <string>

#include "base/log.hpp"
#include "shell/core/context.hpp"
#include "shell/services/dialogs.hpp"
#include "shell/services/open_url.hpp"
#include "update/notes.hpp"
#include "update/offer.hpp"
#include "update/progress.hpp"

namespace dornix::update {

namespace {

void show_result_dialog(const shell::AppHandle& app, std::string message) {
  auto& dialogs = app.state<shell::Dialogs>();
  (void)dialogs.show_message_dialog(
      app, {std::string(kResultTitle), std::move(message), shell::MessageKind::Info, shell::MessageButtons::ok()});
}

}  // namespace

void install_accepted_update(const shell::AppHandle& app, Updater& updater, const Update& update, bool is_spanish,
                             const std::filesystem::path& data_dir, const FlowServices& services) {
  const std::string& version = update.version;
  (void)emit_update_progress(app, {std::string(kPhaseDownloading), version, 0, std::nullopt});

  ProgressThrottle throttle([&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    (void)emit_update_progress(app, {std::string(kPhaseDownloading), version, downloaded, total});
  });
  const shell::AppHandle finish_app = app;
  // The callbacks refer to the local throttle and to the version inside `update`, so they must not
  // be called after this function has returned.
  DownloadChunk on_download_chunk = [&throttle](std::uint64_t length, std::optional<std::uint64_t> announced) {
    throttle.on_chunk(length, announced);
  };
  DownloadFinish on_download_finish = [&version, finish_app] {
    (void)emit_update_progress(finish_app, {std::string(kPhaseInstalling), version, 0, std::nullopt});
  };

  // The lambda gives the steps one result: the first failure skips the rest and its error reaches
  // the dialog. Verification stands before install_update, so a package that fails it is never
  // installed.
  base::Expected<void> result = [&]() -> base::Expected<void> {
    if (auto possible = updater.check_can_install(); !possible) return possible;
    auto package = updater.download_update(update, on_download_chunk, on_download_finish);
    if (!package) return package.failure();
    if (auto ok = updater.verify_update_signature(*package, update.signature); !ok) return ok;
    return updater.install_update(update, *package);
  }();

  if (result) {
    // The pages hear of the restart before the dialog is shown, and the restart is requested only
    // after the dialog call has returned.
    emit_update_restarting(version, app);
    show_result_dialog(app, std::string(success_message(is_spanish)));
    updater.restart_app(app);
    return;
  }
  (void)emit_update_progress(app, {std::string(kPhaseFailed), version, 0, std::nullopt});
  const std::string running = app.context().package_identity.version.to_string();
  // The recorded version is the one now running, not the one that failed to install. The service
  // is optional, and calling an empty std::function would throw.
  if (services.record_failure) services.record_failure(data_dir, kUpdaterFailedReason, running);
  show_result_dialog(app, failure_message(is_spanish, result.error()));
}

void run_update_check(shell::AppHandle app, std::filesystem::path data_dir, FlowServices services) {
  auto updater = build_updater(app);
  if (!updater) return;
  auto found = (*updater)->check_for_update();
  // The outer test covers a failed check, the inner one a check that found no update. `update`
  // below refers into `found`, which lives until the function returns.
  if (!found || !*found) return;
  const Update& update = **found;

  const bool is_spanish = services.prefers_spanish ? services.prefers_spanish(data_dir) : false;
  const std::string notes = extract_release_notes(update.body, is_spanish);
  const std::string message = format_offer_message(is_spanish, update.version, update.current_version, notes);
  const auto& texts = offer_texts(is_spanish);
  std::uint8_t whats_new_count = 0;

  // The count lives for this run only. With a limit of 2, the first and second offers have three
  // buttons, and after two What's new answers the third has two.
  for (;;) {
    auto& dialogs = app.state<shell::Dialogs>();
    const auto answer = dialogs.show_message_dialog(
        app, {std::string(texts.title), message, shell::MessageKind::Info, offer_buttons(is_spanish, whats_new_count)});
    switch (read_offer_answer(is_spanish, answer)) {
      case OfferChoice::Install:
        install_accepted_update(app, **updater, update, is_spanish, data_dir, services);
        return;
      case OfferChoice::WhatsNew: {
        auto opened = app.state<shell::UrlOpener>().open_external_url(changelog_url(is_spanish));
        // A page that fails to open is logged and still counted, so repeated failures also use up
        // the What's new button.
        if (!opened) base::log_line(std::string(kChangelogOpenFailed) + opened.error());
        ++whats_new_count;
        break;
      }
      case OfferChoice::End:
        return;
    }
  }
}

}  // namespace dornix::update
