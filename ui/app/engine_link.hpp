// The engine behind the program: start-up's identity, trust store, transfer service,
// paused devices and Control in their fixed order, the command dispatcher shared
// with the headless node, and the runtime that runs the engine's run loop.
//
// Threads: `start_engine` runs on the main thread before the window exists. The
// run loop and the asynchronous commands run on a few runtime threads started by
// the set-up step; the event forwarder drains the engine's queue on its own thread.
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
    // Ends the run loop (waiting a few seconds at most) and the runtime.
    virtual void stop() = 0;
};

// Stops the process with status 101 and "load identity" or "open trust store" on
// the failures start-up cannot go on from.
std::unique_ptr<LinkedEngine> start_engine();

}  // namespace ui::app
