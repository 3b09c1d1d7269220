// The engine behind the program: start-up and the runtime through node::Runtime
// (as the headless node starts), and the command dispatcher shared with the
// headless node.
//
// Threads: `start_engine` runs on the program's start thread while the window comes
// up, and ends the process itself on a failure. The run loop and the asynchronous
// commands run on the runtime threads started by the set-up step; the event
// forwarder drains the engine's queue on its own thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell.hpp"

namespace ui::app {

class LinkedEngine {
public:
    virtual ~LinkedEngine() = default;
    virtual EngineParts& parts() = 0;
    // Ends the run loop (waiting node::STOP_WAIT at most) and the runtime.
    virtual void stop() = 0;
};

// Stops the process with status 101 and "load identity" or "open trust store" on
// the failures start-up cannot go on from.
std::unique_ptr<LinkedEngine> start_engine();

}  // namespace ui::app
