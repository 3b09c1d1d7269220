// Decoding a 32-megapixel clipboard image into RGBA: time per decode, and the peak
// memory the decode adds (VmHWM after a reset, minus the resident size before it),
// also as a multiple of the RGBA size. Goal: at most 2.5 x the RGBA size.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "clipboard/image_codec.hpp"
#include "clipboard/test_images.hpp"

namespace {

using namespace desktop::clipboard;

constexpr std::uint32_t WIDTH = 6928, HEIGHT = 4619;  // 32.0 megapixels

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return 0;
}

// Makes the kernel forget the peak so far; the next VmHWM is the peak from now on.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

const Bytes& tiff_input() {
    static const Bytes b = test_images::tiny_rgb_tiff(WIDTH, HEIGHT);
    return b;
}
const Bytes& png_input() {
    static const Bytes b = [] {
        auto png = encode_png(WIDTH, HEIGHT, test_images::gradient_rgba(WIDTH, HEIGHT));
        return png ? *png : Bytes{};
    }();
    return b;
}

template <class Decode>
void run(benchmark::State& state, const Bytes& input, Decode decode, bool as_clip) {
    double peak_ratio = 0;
    long peak_kib = 0;
    for (auto _ : state) {
        const long before = status_kib("VmRSS");
        reset_peak();
        auto img = decode(input, DECODE_MEMORY_LIMIT);
        if (!img) {
            state.SkipWithError("decode failed");
            return;
        }
        if (as_clip) {
            // What the clipboard thread does next: the clip's data with its header.
            Bytes clip;
            clip.reserve(8 + img->pixels.size());
            clip.assign(8, 0);
            clip.insert(clip.end(), img->pixels.begin(), img->pixels.end());
            benchmark::DoNotOptimize(clip.data());
            img->pixels = Bytes{};
            benchmark::ClobberMemory();
        }
        const long added = status_kib("VmHWM") - before;
        peak_kib = std::max(peak_kib, added);
        peak_ratio = static_cast<double>(added) * 1024.0 / (double(WIDTH) * HEIGHT * 4);
        benchmark::DoNotOptimize(img->pixels.data());
    }
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["peak_x_rgba"] = peak_ratio;
    state.counters["input_MiB"] = static_cast<double>(input.size()) / (1 << 20);
}

void BM_DecodeTiff32MP(benchmark::State& s) { run(s, tiff_input(), decode_tiff, false); }
void BM_DecodePng32MP(benchmark::State& s) { run(s, png_input(), decode_png, false); }
void BM_TiffToClip32MP(benchmark::State& s) { run(s, tiff_input(), decode_tiff, true); }
void BM_PngToClip32MP(benchmark::State& s) { run(s, png_input(), decode_png, true); }

// Yardstick: allocating and filling the 128 MB the RGBA picture takes, which bounds
// how fast any decoder can be on this machine.
void BM_FillRgba32MP(benchmark::State& s) {
    for (auto _ : s) {
        Bytes px(std::size_t{WIDTH} * HEIGHT * 4, 1);
        benchmark::DoNotOptimize(px.data());
    }
}

BENCHMARK(BM_FillRgba32MP)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeTiff32MP)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodePng32MP)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TiffToClip32MP)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PngToClip32MP)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
