/*
 * Adapts the dispatcher's file commands to the transfer service. A send looks up the device's
 * outbox under the sessions lock and passes it, possibly empty, to the send, turning a transfer
 * error into its message text. Accepting and declining forward the transfer id unchanged.
 */
#include "commands/file_commands.hpp"

#include "transfer/receive.hpp"
#include "transfer/send.hpp"

namespace ui::commands {

namespace {

class TransferFileCommands final : public FileCommands {
public:
    tl::expected<std::string, std::string> send_file(const desktop::node::Control& control,
                                                    const std::string& device_id, const std::string& path) override {
        std::optional<desktop::base::Outbox> session;
        {
            // The lock is held only for the lookup, and the outbox is assigned out of the map, so
            // the send runs unlocked. An unknown device leaves the session empty.
            auto sessions = control.sessions->lock();
            if (auto it = sessions->find(device_id); it != sessions->end()) session = it->second.outbox;
        }
        return desktop::transfer::send_file(control.transfers, device_id, std::move(session), path)
            .map_error([](const desktop::transfer::TransferError& e) { return e.message(); });
    }
    bool accept_file(const desktop::node::Control& control, const std::string& transfer_id) override {
        return desktop::transfer::accept_file(control.transfers, transfer_id);
    }
    bool decline_file(const desktop::node::Control& control, const std::string& transfer_id) override {
        return desktop::transfer::decline_file(control.transfers, transfer_id);
    }
};

}  // namespace

// The class holds no fields, so every call gives an equivalent instance.
std::unique_ptr<FileCommands> make_transfer_file_commands() { return std::make_unique<TransferFileCommands>(); }

}  // namespace ui::commands
