// The idle cost of the clipboard thread's 300 ms poll on the X11 clipboard: one
// change-count probe (an atomic read, no X round trip), and the CPU time the
// process spends over a few seconds of polling an unchanged clipboard, selection
// thread included. Needs an X server (run under run-under-xvfb.sh).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "clipboard/x11_clipboard.hpp"

namespace {

using namespace desktop::clipboard;

double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

std::unique_ptr<X11Clipboard>& clipboard() {
    static auto c = [] {
        auto o = X11Clipboard::open();
        return o ? std::move(*o) : nullptr;
    }();
    return c;
}

void BM_ChangeCountProbe(benchmark::State& state) {
    if (!clipboard()) return state.SkipWithError("no X server");
    for (auto _ : state) benchmark::DoNotOptimize(clipboard()->change_count());
}
BENCHMARK(BM_ChangeCountProbe);

void BM_IdlePollingForThreeSeconds(benchmark::State& state) {
    if (!clipboard()) return state.SkipWithError("no X server");
    double cpu = 0;
    for (auto _ : state) {
        const double start = cpu_ms();
        const auto first = clipboard()->change_count();
        int moved = 0;
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (clipboard()->change_count() != first) ++moved;
        }
        cpu = cpu_ms() - start;
        state.counters["moved"] = moved;
    }
    state.counters["cpu_ms_per_3s"] = cpu;
}
BENCHMARK(BM_IdlePollingForThreeSeconds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
