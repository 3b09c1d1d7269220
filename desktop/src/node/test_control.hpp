// A Control over a scratch data folder, for tests of the engine's tables.
#pragma once

#include "node/control.hpp"
#include "base/test_dir.hpp"

namespace desktop::testing {

struct TestEngine {
    TempDir dir;
    base::EventReceiver events;
    node::Control control;

    explicit TestEngine(std::string own_id = "alpha") {
        auto [tx, rx] = base::make_event_queue();
        events = std::move(rx);
        core::crypto::Key32 secret{};
        secret[0] = 1;
        auto transfers = transfer::make_transfers(dir.path(), dir / "Downloads", tx);
        control = node::make_control(std::move(own_id), core::crypto::Identity::from_secret(secret),
                                     trust::TrustStore{dir / "trusted", {}}, std::move(tx),
                                     node::load_paused(dir / "paused"), std::move(transfers));
    }

    // Every event queued so far, oldest first.
    std::vector<base::NodeEvent> drain() {
        std::vector<base::NodeEvent> out;
        while (auto e = events.try_receive()) out.push_back(std::move(*e));
        return out;
    }
};

}  // namespace desktop::testing
