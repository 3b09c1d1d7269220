#include "standalone_engine.hpp"

#include <unistd.h>

#include <climits>

namespace ui::app {

std::unique_ptr<StandaloneEngine> make_standalone_engine() {
    auto e = std::make_unique<StandaloneEngine>();
    char host[HOST_NAME_MAX + 1] = {};
    std::string id = ::gethostname(host, sizeof host - 1) == 0 && *host ? host : "desktop";
    // A name starting with a dot stays whole, while "box.lan" becomes "box".
    if (auto dot = id.find('.'); dot != std::string::npos && dot > 0) id.resize(dot);
    e->parts.info = DeviceInfo{id, "", probe_local_ip()};
    e->parts.events = e->queue;
    return e;
}

}  // namespace ui::app
