#pragma once
// The plugins' page scripts (src/plugins/scripts/*.js), embedded when the shell is built.
#include <string_view>

namespace dornix::plugins {

std::string_view links_script();         // shell: links aimed at a new window
std::string_view dialog_script();        // dialog: no message boxes from frames of another origin
std::string_view notification_script();  // notification: the pages' window.Notification

}  // namespace dornix::plugins
