// Peer-controlled input of discovery: the TXT strings and instance name of a resolved
// instance (raw bytes from the network, one TXT string per line here) through the id
// rules, and arbitrary device ids through the label rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discovery/discovery.hpp"
#include "wire/utf8.hpp"

using namespace core::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    ResolvedInstance instance;
    instance.full_name = "fuzz._tallowmere._tcp.local.";
    std::size_t start = 0;
    while (start <= in.size()) {
        auto nl = in.find('\n', start);
        if (nl == std::string_view::npos) nl = in.size();
        instance.txt.push_back(parse_txt_entry(in.substr(start, nl - start)));
        start = nl + 1;
    }
    std::string id = instance_device_id(instance);
    // Whatever came from the network is valid UTF-8 or was replaced by the empty id.
    if (id != instance.full_name && !core::wire::is_valid_utf8(id)) std::abort();

    std::string label = service_label(in);
    if (label.size() > in.size()) std::abort();
    for (char c : label) {
        bool ok = c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) std::abort();
    }
    return 0;
}
