/*
 * Brings the shell up around its backend and takes it down again. Setup registers the voice state,
 * launches the backend and then starts two tasks, the update check and the reader of the backend's
 * output; a path or launch failure returns its error and skips the rest. The exit handler and the
 * status writes meet at the SidecarHandle slot: once the exit has emptied it, later writes find no
 * child. A second launch acts on the voice state instead. Both handlers look their state up and
 * tolerate its absence, since either can run before setup has registered it.
 */
#include "app/setup.hpp"

#include "app/failure_log.hpp"
#include "app/language.hpp"
#include "app/reader.hpp"
#include "app/setup_internal.hpp"
#include "app/sidecar.hpp"
#include "base/text.hpp"
#include "keep_awake/keep_awake.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "shell/core/context.hpp"
#include "update/update.hpp"
#include "voice/services.hpp"
#include "voice/state.hpp"

namespace dornix::app {

bool has_assistant_flag(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Holds the decoded text for as long as `arg` is used, since the trimmed view points into it.
    const std::string text = base::utf8_lossy(args[i]);
    const std::string_view arg = base::trim_white_space(text);
    if (arg == "--asistente" || arg == "--assistant") return true;
  }
  return false;
}

base::Expected<void> setup_app(shell::AppHandle& app, const PlatformServices& services) {
  finish_interrupted_update(services);
  const shell::AppContext& ctx = app.context();
  auto data_dir = platform::resolve_app_data_dir(ctx.settings.identifier);
  if (!data_dir) return data_dir.failure();

  const bool assistant = has_assistant_flag(services.collect_args());
  app.manage<voice::VoiceState>(*data_dir, assistant, app.is_wayland(),
                                [](const std::filesystem::path& dir) { return prefers_spanish(dir); });

  const std::string version = ctx.package_identity.version.to_string();

  auto dist = platform::resolve_resource_path("resources/dist");
  if (!dist) return dist.failure();
  auto runtime_deps = platform::resolve_resource_path("resources/runtime-deps");
  if (!runtime_deps) return runtime_deps.failure();

  // Registers the SidecarHandle slot on success, so it must precede the status write below:
  // write_sidecar_stdin silently drops its bytes while there is no slot.
  auto events = launch_backend(app, {*data_dir, version, *dist, *runtime_deps});
  if (!events) return events.failure();

  auto requests = keep_awake::start_keep_awake(services.make_sleep_inhibitor(),
                                               [app](std::string_view line) { write_sidecar_stdin(app, line); });

  write_sidecar_stdin(app, keep_awake::format_keep_awake_status(keep_awake::KeepAwakeStatus::Idle));

  app.spawn([app, dir = *data_dir] {
    update::FlowServices services;
    services.prefers_spanish = [](const std::filesystem::path& d) { return prefers_spanish(d); };
    services.record_failure = [](const std::filesystem::path& d, std::string_view reason, std::string_view version) {
      record_startup_failure(d, reason, version);
    };
    update::run_update_check(app, dir, std::move(services));
  });
  // The task reaches the events through a shared pointer, so a copy of the lambda never copies
  // them; the body moves them out, so it can run only once.
  auto shared_events = std::make_shared<platform::ChildEvents>(std::move(*events));
  app.spawn([requests, app, shared_events]() mutable {
    read_sidecar_output(std::move(requests), app, std::move(*shared_events));
  });
  return {};
}

void handle_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
  if (event.kind() != shell::RunEvent::Kind::Exit) return;
  for (const auto& window : app.windows()) (void)window.hide();
  auto* slot = app.try_state<SidecarHandle>();
  if (slot == nullptr) return;
  // Status lines still waiting for the backend are given up, so the take below is not held.
  slot->abandon_writes();
  std::optional<platform::ChildHandle> child;
  {
    auto guard = slot->child.lock();
    if (!guard) return;
    // The exchange leaves nullopt behind, where a plain move would leave the optional engaged; a
    // repeated exit event then returns early. The guard's scope closes before the tree is ended,
    // so the lock is not held meanwhile.
    child = std::exchange(**guard, std::nullopt);
  }
  if (!child) return;
  (void)platform::end_process_tree(*child, std::chrono::milliseconds(3000));
  (void)child->kill();
}

void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd) {
  (void)cwd;
  handle_second_instance(app, std::move(args));
}

void handle_second_instance(const shell::AppHandle& app, std::vector<std::string> args) {
  if (!has_assistant_flag(args)) {
    voice::show_main_window(app);
    return;
  }
  // A launch handed over before the setup step has registered the voice state has no
  // activation flags to mark yet; it is dropped rather than ending the shell.
  auto* state = app.try_state<voice::VoiceState>();
  if (state == nullptr) return;
  bool ready = false;
  {
    auto guard = state->activation.lock();
    if (!guard) return;
    // The flag is read and the launch marked as pending under one lock, so readiness cannot change
    // in between for code that takes the same lock.
    ready = (*guard)->assistant_ready;
    if (!ready) (*guard)->pending_cli = true;
  }
  if (ready) voice::activate_voice(app, "cli");
}

}  // namespace dornix::app
