// Sealing and opening 1 MiB payloads through the crypto facade, next to a raw OpenSSL
// EVP AES-256-GCM loop over the same buffers. Both sides draw a fresh random nonce per
// seal and reuse their output buffer, so the difference is the facade's own cost.
// After the runs it prints facade time / EVP time for seal and for open (the medians
// when run with --benchmark_repetitions).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"

namespace {

using core::crypto::Bytes;
// One MiB of plaintext per seal or open; the bytes-processed counters count only these 1048576
// bytes, not the sealed overhead.
constexpr std::size_t PAYLOAD = 1u << 20;
// RawGcm lays out its output as nonce, ciphertext, tag, the same layout the facade writes, so a 1
// MiB payload seals to 1048576 + 12 + 16 = 1048604 bytes.
constexpr int NONCE = 12;
constexpr int TAG = 16;

// Built once on first call from a fixed byte pattern, so the facade and raw EVP benchmarks encrypt
// under the same key.
const core::crypto::SecretKey& bench_key() {
    static const core::crypto::SecretKey key{[] {
        core::crypto::Key32 k{};
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return k;
    }()};
    return key;
}

// Each benchmark builds its own copy before its timed loop, so filling the payload is never timed.
Bytes payload() {
    Bytes p(PAYLOAD);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31);
    return p;
}

// A failed EVP step throws instead of being timed as if it had worked.
void require(int rc) {
    if (rc != 1) throw std::runtime_error("EVP call failed");
}

// Deleters that let unique_ptr release the EVP objects with their matching free functions.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const noexcept { EVP_CIPHER_free(c); }
};

// The plain EVP sequence: one context and one fetched cipher reused across calls.
struct RawGcm {
    // Created once per RawGcm, outside the timed loop, so per-call cost excludes fetching and
    // allocation, as the facade caches its cipher and context.
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx{EVP_CIPHER_CTX_new()};
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher{EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)};

    // Resizing the reused output allocates only on the first call; after that, each call only
    // overwrites the bytes.
    void seal(const Bytes& plain, Bytes& out) {
        out.resize(plain.size() + NONCE + TAG);
        // The fresh nonce goes straight into out's first 12 bytes and serves as the IV for this
        // call.
        require(RAND_bytes(out.data(), NONCE));
        require(EVP_EncryptInit_ex2(ctx.get(), cipher.get(), bench_key().data(), out.data(), nullptr));
        int len = 0;
        require(EVP_EncryptUpdate(ctx.get(), out.data() + NONCE, &len, plain.data(), static_cast<int>(plain.size())));
        int fin = 0;
        require(EVP_EncryptFinal_ex(ctx.get(), out.data() + NONCE + len, &fin));
        // GCM's final step emits no bytes, so the tag lands right after the ciphertext, at offset
        // NONCE + plain.size().
        require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG, out.data() + NONCE + plain.size()));
    }

    // Assumes sealed holds at least NONCE + TAG bytes; n is the plaintext length, 1048576 for the
    // benchmark's input.
    void open(const Bytes& sealed, Bytes& out) {
        const std::size_t n = sealed.size() - NONCE - TAG;
        out.resize(n);
        require(EVP_DecryptInit_ex2(ctx.get(), cipher.get(), bench_key().data(), sealed.data(), nullptr));
        int len = 0;
        require(EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + NONCE, static_cast<int>(n)));
        // The expected tag must be set before DecryptFinal, which compares it; a mismatch makes
        // require throw. ctrl takes a non-const pointer, hence the cast.
        require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG,
                                    const_cast<std::uint8_t*>(sealed.data() + NONCE + n)));
        int fin = 0;
        require(EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin));
    }
};

void BM_SealFacade(benchmark::State& state) {
    const Bytes plain = payload();
    Bytes out;
    for (auto _ : state) {
        core::crypto::encrypt_into(bench_key(), plain, out);
        // DoNotOptimize and ClobberMemory keep the sealed bytes observable, so the work cannot be
        // dropped.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(PAYLOAD));
}

void BM_SealEvp(benchmark::State& state) {
    const Bytes plain = payload();
    Bytes out;
    RawGcm gcm;
    for (auto _ : state) {
        gcm.seal(plain, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(PAYLOAD));
}

void BM_OpenFacade(benchmark::State& state) {
    // Sealed once by the facade before the loop; both open benchmarks decrypt the same bytes.
    const Bytes sealed = core::crypto::encrypt(bench_key(), payload());
    Bytes out;
    for (auto _ : state) {
        if (!core::crypto::decrypt_into(bench_key(), sealed, out)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(PAYLOAD));
}

void BM_OpenEvp(benchmark::State& state) {
    const Bytes sealed = core::crypto::encrypt(bench_key(), payload());
    Bytes out;
    RawGcm gcm;
    for (auto _ : state) {
        // Opening facade output with raw EVP works only because both use the nonce, ciphertext,
        // tag layout.
        gcm.open(sealed, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(PAYLOAD));
}

BENCHMARK(BM_SealFacade)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealEvp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenFacade)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenEvp)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each run's time per iteration for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Times are keyed by function name: a later plain run overwrites an earlier one, while median
    // aggregates go to their own map.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            // With repetitions the median stands, which a busy machine disturbs least.
            if (r.aggregate_name == "median") {
                medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
            } else if (r.run_type == Run::RT_Iteration) {
                times_[r.run_name.function_name] = r.GetAdjustedRealTime();
            }
        }
    }

    void print_ratio(const char* what, const std::string& facade, const std::string& evp) const {
        // Once any median exists, every ratio uses medians; otherwise it uses the last run's time.
        const auto& times = medians_.empty() ? times_ : medians_;
        const auto f = times.find(facade);
        const auto e = times.find(evp);
        // Prints nothing when either benchmark did not run, for example when filtered out, or when
        // the EVP time is not positive, which would divide by zero.
        if (f == times.end() || e == times.end() || e->second <= 0) return;
        // For example, facade 310.0 us against EVP 290.0 us prints facade/EVP = 1.069.
        std::printf("%s 1 MiB: facade %.1f us, raw EVP %.1f us, facade/EVP = %.3f (goal <= 1.10)\n", what, f->second,
                    e->second, f->second / e->second);
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // The reporter must outlive the runs; the ratios are printed from its maps only after every
    // benchmark has finished.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("seal", "BM_SealFacade", "BM_SealEvp");
    reporter.print_ratio("open", "BM_OpenFacade", "BM_OpenEvp");
    benchmark::Shutdown();
    return 0;
}
