// Linked into the test binaries of the sanitizer build. GCC 12's AddressSanitizer
// deadlocks when a thread reports an error while the process exits: the leak check
// at exit holds the loader's lock and waits for the sanitizer's thread registry,
// while the reporting thread holds that registry and, symbolizing its first stack,
// asks for the loader's lock to read the modules' debug information. The test then
// hangs after the first line of its report until CTest's timeout. Symbolizing one
// address at start-up reads the modules once, so a later report needs no loader
// lock and ends the process at once.
#include <cstddef>

extern "C" void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out_buf, std::size_t out_buf_size);

namespace {

[[gnu::constructor]] void read_modules_for_reports() {
    char text[256];
    __sanitizer_symbolize_pc(reinterpret_cast<void*>(&read_modules_for_reports), "%F %L", text, sizeof text);
}

}  // namespace
