// Any bytes as a `.job` or `.meta` record: reading never fails, and a record that
// is written again reads back as the same job or description.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/transfers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace desktop::transfer;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)desktop::base::parse_kv_lines(text);
    if (auto job = parse_job(text)) {
        if (auto again = format_job(*job); again && parse_job(*again) != job) std::abort();
    }
    if (auto meta = parse_meta(text)) {
        if (auto again = format_meta(*meta); again && parse_meta(*again) != meta) std::abort();
    }
    return 0;
}
