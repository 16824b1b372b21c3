#pragma once
// The task that reads the backend's output for the life of the backend.
#include <cstdint>

#include "keep_awake/keep_awake.hpp"
#include "platform/process.hpp"
#include "shell/core/handle.hpp"

namespace dornix::app {

void read_sidecar_output(keep_awake::RequestSender keep_awake, shell::AppHandle app, platform::ChildEvents events);

// Points "main" at the backend: "http://127.0.0.1:" + port_text, when that parses and its
// host is still the loopback address.
void navigate_main_to_backend(const shell::AppHandle& app, std::string_view port_text);

}  // namespace dornix::app
