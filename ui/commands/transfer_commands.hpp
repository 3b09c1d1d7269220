// The transfer commands of the dispatcher, answered by the engine's transfer
// service. Shared by the desktop program and the headless node.
#pragma once

#include <string>

#include "commands/dispatcher.hpp"
#include "transfer/receive.hpp"
#include "transfer/send.hpp"

namespace ui::commands {

class TransferCommands final : public FileCommands {
public:
    tl::expected<std::string, std::string> send_file(const desktop::node::Control& control,
                                                    const std::string& device_id,
                                                    const std::string& path) override {
        return desktop::transfer::send_file(control, device_id, path);
    }
    bool accept_file(const desktop::node::Control& control, const std::string& transfer_id) override {
        return desktop::transfer::accept_file(control, transfer_id);
    }
    bool decline_file(const desktop::node::Control& control, const std::string& transfer_id) override {
        return desktop::transfer::decline_file(control, transfer_id);
    }
};

}  // namespace ui::commands
