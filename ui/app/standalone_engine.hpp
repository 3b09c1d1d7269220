// The engine's place in the program while the engine is not linked in: a device id
// from the host name, no public key, an event queue that stays silent and no
// commands beyond the shell's. `main` replaces this with the engine's Control,
// NodeEvent queue and dispatcher.
#pragma once

#include <memory>

#include "shell.hpp"

namespace ui::app {

struct StandaloneEngine {
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
    EngineParts parts;
};

std::unique_ptr<StandaloneEngine> make_standalone_engine();

}  // namespace ui::app
