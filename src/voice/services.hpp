#pragma once
// What the start-up code needs of the voice overlay: activation, bringing the main window
// forward, the floating windows' address and title, and the assistant's page-load handling.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/handle.hpp"

namespace dornix::voice {

inline constexpr std::string_view kVoiceActivateEvent = "dornix:voice-activate";
inline constexpr std::chrono::nanoseconds kCliActivationDelay =
    std::chrono::seconds(1) + std::chrono::nanoseconds(200'000'000);

// Emits dornix:voice-activate with {"source": source} to every listener; errors are dropped.
void activate_voice(const shell::AppHandle& app, std::string_view source);

// Unminimizes, shows and focuses "main"; nothing when there is none.
void show_main_window(const shell::AppHandle& app);

// "http://127.0.0.1:PORT/#/LABEL" as a parsed absolute address, or nothing.
std::optional<std::string> floating_window_url(std::uint16_t port, std::string_view label);

// The builder with its title replaced by the product name.
shell::WindowBuilder window_builder_title(shell::WindowBuilder builder);

// Ends the current arming of the cancel shortcut, if there is one.
void disarm_cancel_shortcut(const shell::AppHandle& app);
// The same on a detached thread of its own, for callers on the main thread.
void spawn_cancel_disarm_thread(const shell::AppHandle& app);

// Marks the assistant page ready and, when a "cli" activation waits, sends it 1.2 s later on
// a thread of its own.
void mark_assistant_ready(const shell::AppHandle& app);

// The page-load handler of the assistant window.
void handle_assistant_page_load(const shell::Window& window, shell::PageLoadEvent event, const std::string& url);

}  // namespace dornix::voice
