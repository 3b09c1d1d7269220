#include "node/runtime.hpp"

#include <cstdio>
#include <cstdlib>

#include <asio/co_spawn.hpp>

#include "base/offload.hpp"
#include "node/identity.hpp"
#include "node/paused.hpp"
#include "transfer/file_io.hpp"
#include "transfer/transfers.hpp"
#include "trust/trust_store.hpp"

namespace desktop::node {

std::string StartError::message() const {
    const char* step = step_ == StartStep::LoadIdentity ? "load identity" : "open trust store";
    return std::string(step) + ": " + cause_;
}

void exit_on_start_error(const StartError& error) {
    std::fprintf(stderr, "%s\n", error.message().c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

tl::expected<std::unique_ptr<Runtime>, StartError> Runtime::start(StartOptions options) {
    transfer::keep_chunk_buffers_in_heap();
    transfer::raise_open_file_limit();
    // 1. Identity, with the secret store's copy (bounded by KEYCHAIN_WAIT) when there is one.
    auto dir = node::data_dir();
    auto resolved = resolve_identity(IdentitySources{dir, std::move(options.keychain), KEYCHAIN_WAIT});
    if (!resolved) return tl::unexpected(StartError(StartStep::LoadIdentity, resolved.error().message()));
    // 2. Trust store.
    auto trust = trust::load_trust_store(dir / trust::TRUSTED_FILE);
    if (!trust) return tl::unexpected(StartError(StartStep::OpenTrustStore, trust.error().message()));
    // 3. Events, receive preferences, folders and the transfer service.
    auto [events, rx] = base::make_event_queue();
    auto transfers = transfer::make_transfers(dir, options.save_dir, events);
    // 4. The paused devices and Control.
    auto paused = load_paused(dir / PAUSED_FILE);
    Control control = make_control(resolved->device_id, std::move(resolved->identity), std::move(*trust), events,
                                   std::move(paused), std::move(transfers));
    events = {};  // Control and the transfer service hold the only senders
    return std::unique_ptr<Runtime>(new Runtime(std::move(control), std::move(rx), std::move(dir)));
}

Runtime::Runtime(Control control, base::EventReceiver events, std::filesystem::path data_dir)
    : control_(std::move(control)), events_(std::move(events)), data_dir_(std::move(data_dir)) {}

Runtime::~Runtime() { stop(); }

void Runtime::run(NodeOptions options, std::function<void(std::exception_ptr)> on_end) {
    if (!threads_.empty()) return;
    asio::co_spawn(io_, run_node(control_.clone(), std::move(options)),
                   [this, on_end = std::move(on_end)](std::exception_ptr e) {
                       ended_ = true;
                       if (on_end) on_end(e);
                   });
    for (int i = 0; i < RUNTIME_THREADS; ++i) threads_.emplace_back([this] { io_.run(); });
}

bool Runtime::stop() {
    if (threads_.empty()) return true;
    stop_node(control_);
    const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
    while (!ended_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Jobs on the blocking and cipher pools hold work on io_ and resume their
    // tasks there: let them finish before the runtime stops under them.
    const bool idle = base::wait_offload_idle(deadline);
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return idle;
}

}  // namespace desktop::node
