// The file-transfer commands backed by the engine's transfer service.
#pragma once

#include <memory>

#include "commands/dispatcher.hpp"

namespace ui::commands {

// Stateless; one instance may serve any number of dispatchers.
std::unique_ptr<FileCommands> make_transfer_file_commands();

}  // namespace ui::commands
