// The engine as a program runs it: start-up's state loaded in its fixed order
// (identity, trust store, event queue, transfer service, paused devices, Control),
// the runtime threads that run the run loop, and their stop. The desktop program
// and the headless node both start through it.
//
// Threads: `start`, `run` and `stop` are called from the program's main thread.
// `run` starts RUNTIME_THREADS threads on one io_context; the run loop, every task
// it starts and the dispatcher's asynchronous commands (given `executor()`) run
// there. The event receiver is handed out once, to the program's forwarder.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <tl/expected.hpp>

#include "base/event.hpp"
#include "node/control.hpp"
#include "node/engine.hpp"
#include "secret_store/secret_store.hpp"

namespace desktop::node {

inline constexpr int RUNTIME_THREADS = 3;
// How long `stop` waits for the run loop and the offload pools. The two programs
// waited 3 s (desktop) and 5 s (headless); the longer one is kept, so that nothing
// which ended in time before can run out of time now.
inline constexpr auto STOP_WAIT = std::chrono::seconds(5);

// The start-up step that could not be completed.
enum class StartStep {
    LoadIdentity,    // "load identity"
    OpenTrustStore,  // "open trust store"
};

class StartError {
public:
    StartError(StartStep step, std::string cause) : step_(step), cause_(std::move(cause)) {}
    StartStep step() const noexcept { return step_; }
    const std::string& cause() const noexcept { return cause_; }
    // "{step}: {cause}", the line the programs print before they end.
    std::string message() const;

private:
    StartStep step_;
    std::string cause_;
};

// Prints `error.message()` on standard error and ends the process with status 101
// without running destructors: start-up cannot go on from it.
[[noreturn]] void exit_on_start_error(const StartError& error);

struct StartOptions {
    // The secret store holding a copy of the identity; none: `identity.key` alone.
    std::shared_ptr<secret_store::SecretStore> keychain;
    // Where received files are saved.
    std::filesystem::path save_dir;
};

class Runtime {
public:
    // Loads the state in start-up's order; the data folder is `data_dir()`.
    static tl::expected<std::unique_ptr<Runtime>, StartError> start(StartOptions options);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();  // `stop`

    const Control& control() const noexcept { return control_; }
    const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
    // The one receiver of the engine's events; empty after the first call.
    base::EventReceiver take_events() { return std::move(events_); }
    // Where the dispatcher's asynchronous commands run; valid before `run`.
    asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }

    // Spawns the run loop and starts the runtime threads; once. `on_end` runs on a
    // runtime thread when the run loop ends, with its exception if it threw.
    void run(NodeOptions options, std::function<void(std::exception_ptr)> on_end = {});

    // Ends the run loop, waits at most STOP_WAIT for it and for the offload pools'
    // jobs (they resume their tasks on this runtime), then stops the runtime and
    // joins its threads. False when pool jobs were still running at the deadline.
    // Does nothing before `run` or a second time.
    bool stop();

private:
    Runtime(Control control, base::EventReceiver events, std::filesystem::path data_dir);

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    Control control_;
    base::EventReceiver events_;
    const std::filesystem::path data_dir_;
    std::vector<std::thread> threads_;
    std::atomic<bool> ended_{false};
};

}  // namespace desktop::node
