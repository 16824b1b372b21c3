#pragma once
// Message dialogs (GtkMessageDialog) and file choosers (GtkFileChooserDialog).
#include <memory>

#include "shell/services/dialogs.hpp"

namespace dornix::shell::gtk {

std::shared_ptr<DialogService> make_dialog_service();

}  // namespace dornix::shell::gtk
