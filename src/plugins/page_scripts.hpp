#pragma once
// The plugins' page scripts (src/plugins/scripts/*.js), embedded when the shell is built. Each
// runs in a scope of its own that begins with scripts/frames.js, the one rule of which frame may
// reach the shell.
#include <string_view>

namespace dornix::plugins {

std::string_view links_script();         // shell: links aimed at a new window
std::string_view dialog_script();        // dialog: no message boxes from frames of another origin
std::string_view notification_script();  // notification: the pages' window.Notification

// The files as they are, embedded by the build.
namespace script_files {
std::string_view frames();
std::string_view links();
std::string_view dialog();
std::string_view notification();
}  // namespace script_files

}  // namespace dornix::plugins
