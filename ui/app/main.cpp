// The desktop program `morrowfeld`. Start-up: the single-instance claim on the main
// thread (a second start hands its arguments and folder to the first and ends); then
// the engine's parts (identity, trust store, transfers, Control, dispatcher) in
// their order on a start thread, while the main thread checks the built-in
// configuration on a thread of its own and brings up the window application, which
// runs the set-up step once the engine's parts are there and then runs until the
// user quits.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "assets.hpp"
#include "engine_link.hpp"
#include "shell.hpp"
#include "single_instance.hpp"

namespace {

// The built-in configuration: the embedded page must be complete and readable.
// Checked on a thread with an 8 MiB stack, which start-up waits for.
bool check_configuration() {
    struct Result {
        bool ok = false;
    } result;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* r) -> void* {
            auto* out = static_cast<Result*>(r);
            out->ok = ui::app::load_asset("/index.html").has_value() && ui::app::load_asset("/app.js").has_value() &&
                      ui::app::script_hash().size() == 53;
            return nullptr;
        },
        &result);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "error while running Morrowfeld: cannot start the configuration thread\n");
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    return result.ok;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ui::app;
    std::vector<std::string> args = args_from_argv(argc, argv);
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();

    std::unique_ptr<InstanceServer> instance;
    if (auto dir = default_socket_dir()) {
        auto claim = claim_instance(*dir, "morrowfeld.sock", Handover{cwd, args});
        if (claim && !*claim) return 0;  // handed to the running instance
        if (claim) instance = std::move(*claim);
        else std::fprintf(stderr, "morrowfeld: %s; running without the single-instance guard\n", claim.error().message().c_str());
    } else {
        std::fprintf(stderr, "morrowfeld: %s; running without the single-instance guard\n", dir.error().message().c_str());
    }

    // The engine's steps may wait for the keychain; the window does not wait for
    // them. A step that fails ends the process from this thread with its message.
    std::unique_ptr<LinkedEngine> engine;  // written by the start thread before `started`
    std::promise<EngineParts*> started;
    std::shared_future<EngineParts*> parts = started.get_future().share();
    std::thread start_thread([&engine, &started] {
        engine = start_engine();
        started.set_value(&engine->parts());
    });

    if (!check_configuration()) {
        start_thread.join();  // its failure, as before, is the one reported
        std::fprintf(stderr, "error while running Morrowfeld: the built-in page is damaged\n");
        return 101;
    }

    ShellOptions options;
    options.args = std::move(args);
    options.instance = std::move(instance);
    const char* trace = std::getenv("MORROWFELD_TRACE");
    options.trace = trace && *trace == '1';
    int status = run_shell(std::move(options), parts);
    start_thread.join();  // done: the window application ends only after its set-up
    engine->stop();
    std::fflush(stdout);
    std::fflush(stderr);
    // Helper threads (forwarder, notifications, transfers) may still be blocked;
    // end without running destructors under them.
    std::_Exit(status);
}
