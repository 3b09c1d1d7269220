// The OpenSSL facade. Every OpenSSL handle lives in a unique_ptr with its free
// function, and every return code is checked: a failure of an operation that cannot
// fail for the inputs this system produces is an internal fault and throws
// std::logic_error, which ends the task it happens in.
#include "crypto/crypto.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace core::crypto {
namespace {

[[noreturn]] void fault(const char* what) { throw std::logic_error(what); }

void check(int rc, const char* what) {
    if (rc != 1) fault(what);
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* p) const noexcept { EVP_CIPHER_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const noexcept { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }
};
struct MdFree {
    void operator()(EVP_MD* p) const noexcept { EVP_MD_free(p); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Fetched once; OpenSSL's fetched algorithm objects are safe to share between threads.
const EVP_CIPHER* aes_256_gcm() {
    static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher{
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)};
    if (!cipher) fault("AES-256-GCM is not available");
    return cipher.get();
}

const EVP_MD* sha256_md() {
    static const std::unique_ptr<EVP_MD, MdFree> md{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    if (!md) fault("SHA-256 is not available");
    return md.get();
}

// One cipher context per thread, reset for every call, so that sealing a frame
// allocates nothing beyond its output.
EVP_CIPHER_CTX* thread_cipher_ctx() {
    thread_local CipherCtx ctx{EVP_CIPHER_CTX_new()};
    if (!ctx) fault("EVP_CIPHER_CTX_new failed");
    return ctx.get();
}

// EVP's update functions take int lengths; larger inputs go in slices.
constexpr std::size_t SLICE = std::size_t{1} << 30;

Pkey x25519_private(const SecretKey& secret) {
    Pkey key{EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size())};
    if (!key) fault("X25519 private key rejected");
    return key;
}

void clamp(std::uint8_t* k) noexcept {
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
}

}  // namespace

void wipe(void* data, std::size_t len) noexcept { OPENSSL_cleanse(data, len); }

std::string CryptoError::message() const {
    switch (kind_) {
        case CryptoErrorKind::CiphertextTooShort: return "ciphertext too short to contain a nonce";
        case CryptoErrorKind::DecryptionFailed: return "decryption failed (wrong key or tampered ciphertext)";
        case CryptoErrorKind::HkdfExpansion: return "HKDF expansion failed";
        case CryptoErrorKind::LowOrderPoint: return "peer public key has low order (all-zero shared secret)";
    }
    return "unknown crypto error";
}

Identity Identity::from_secret(const Key32& secret) {
    Identity id;
    id.secret = SecretKey{secret};
    // OpenSSL clamps its own copy of the scalar; the stored secret stays as given.
    Pkey key = x25519_private(id.secret);
    std::size_t len = id.public_key.size();
    check(EVP_PKEY_get_raw_public_key(key.get(), id.public_key.data(), &len), "X25519 public key");
    if (len != id.public_key.size()) fault("X25519 public key length");
    return id;
}

SecretKey x25519(const SecretKey& scalar, const Key32& point) {
    SecretKey clamped = scalar;
    clamp(clamped.data());
    Pkey own = x25519_private(clamped);
    Pkey peer{EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size())};
    if (!peer) fault("X25519 public key rejected");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr)};
    if (!ctx) fault("EVP_PKEY_CTX_new failed");
    check(EVP_PKEY_derive_init(ctx.get()), "X25519 derive init");
    check(EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0), "X25519 set peer");
    SecretKey shared;
    std::size_t len = shared.size();
    // A peer key of small order makes the product the all-zero u-coordinate, which
    // OpenSSL refuses to hand out. RFC 7748 defines that value as the result; the
    // callers that must not use it (`derive_session_key`) test for it.
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
        return SecretKey{};
    }
    return shared;
}

void encrypt_parts_into(const SecretKey& key, std::span<const ByteView> parts, Bytes& out) {
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    out.resize(total + SEAL_OVERHEAD);
    std::uint8_t* nonce = out.data();
    std::uint8_t* body = out.data() + NONCE_LEN;
    random_bytes({nonce, NONCE_LEN});

    EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
    constexpr const char* FAULT = "AES-GCM encryption of a clipboard-sized payload cannot fail";
    check(EVP_EncryptInit_ex2(ctx, aes_256_gcm(), key.data(), nonce, nullptr), FAULT);
    std::size_t done = 0;
    for (const auto& part : parts) {
        std::size_t taken = 0;
        while (taken < part.size()) {
            const std::size_t n = std::min(SLICE, part.size() - taken);
            int outl = 0;
            check(EVP_EncryptUpdate(ctx, body + done, &outl, part.data() + taken, static_cast<int>(n)), FAULT);
            // GCM is a stream mode: every input byte gives one output byte at once.
            taken += n;
            done += static_cast<std::size_t>(outl);
        }
    }
    int finl = 0;
    check(EVP_EncryptFinal_ex(ctx, body + done, &finl), FAULT);
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LEN), body + total), FAULT);
}

void encrypt_into(const SecretKey& key, ByteView plaintext, Bytes& out) {
    const ByteView parts[] = {plaintext};
    encrypt_parts_into(key, parts, out);
}

Bytes encrypt(const SecretKey& key, ByteView plaintext) {
    Bytes out;
    encrypt_into(key, plaintext, out);
    return out;
}

namespace {

// Decrypts `len` bytes of ciphertext at `in` into `out`.
void decrypt_run(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    std::size_t done = 0;
    while (done < len) {
        const std::size_t n = std::min(SLICE, len - done);
        int outl = 0;
        check(EVP_DecryptUpdate(ctx, out + done, &outl, in + done, static_cast<int>(n)), "AES-GCM decrypt");
        done += static_cast<std::size_t>(outl);
    }
}

// Opens `sealed`: its first first.size() plaintext bytes into `first`, the rest
// into what `rest_for` gives (nothing when it is empty). On failure both are wiped.
tl::expected<void, CryptoError> decrypt_pieces(const SecretKey& key, ByteView sealed, std::span<std::uint8_t> first,
                                               const std::function<std::span<std::uint8_t>(std::size_t)>* rest_for) {
    const std::uint8_t* nonce = sealed.data();
    const std::size_t n = sealed.size() - SEAL_OVERHEAD;
    const std::uint8_t* body = sealed.data() + NONCE_LEN;
    // EVP wants a writable tag buffer.
    std::array<std::uint8_t, TAG_LEN> tag{};
    std::memcpy(tag.data(), body + n, TAG_LEN);

    EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
    check(EVP_DecryptInit_ex2(ctx, aes_256_gcm(), key.data(), nonce, nullptr), "AES-GCM decrypt init");
    // GCM is a stream mode: every input byte gives one output byte at once, so the
    // plaintext can be split anywhere.
    decrypt_run(ctx, body, first.size(), first.data());
    std::span<std::uint8_t> rest;
    if (rest_for) {
        rest = (*rest_for)(n - first.size());
        if (rest.size() != n - first.size()) fault("the rest of a plaintext was given the wrong room");
        decrypt_run(ctx, body + first.size(), rest.size(), rest.data());
    }
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LEN), tag.data()), "AES-GCM set tag");
    int finl = 0;
    std::uint8_t none = 0;
    // The tag comparison inside EVP_DecryptFinal_ex is constant-time.
    if (EVP_DecryptFinal_ex(ctx, &none, &finl) != 1) {
        wipe(first.data(), first.size());
        wipe(rest.data(), rest.size());
        return tl::unexpected(CryptoError{CryptoErrorKind::DecryptionFailed});
    }
    return {};
}

tl::unexpected<CryptoError> too_short(ByteView sealed) {
    return tl::unexpected(CryptoError{sealed.size() < NONCE_LEN ? CryptoErrorKind::CiphertextTooShort
                                                                : CryptoErrorKind::DecryptionFailed});
}

}  // namespace

tl::expected<void, CryptoError> decrypt_into(const SecretKey& key, ByteView sealed, Bytes& out) {
    if (sealed.size() < SEAL_OVERHEAD) {
        out.clear();
        return too_short(sealed);
    }
    // Resizing a reused buffer keeps its old bytes instead of zeroing them; every byte
    // is overwritten by the cipher.
    out.resize(sealed.size() - SEAL_OVERHEAD);
    auto opened = decrypt_pieces(key, sealed, out, nullptr);
    if (!opened) out.clear();
    return opened;
}

tl::expected<void, CryptoError> decrypt_split(const SecretKey& key, ByteView sealed, std::span<std::uint8_t> head,
                                              const std::function<std::span<std::uint8_t>(std::size_t)>& rest_for) {
    if (sealed.size() < SEAL_OVERHEAD + head.size()) return too_short(sealed);
    return decrypt_pieces(key, sealed, head, &rest_for);
}

tl::expected<std::span<std::uint8_t>, CryptoError> decrypt_in_place(const SecretKey& key,
                                                                    std::span<std::uint8_t> sealed) {
    if (sealed.size() < SEAL_OVERHEAD) return too_short(sealed);
    const std::size_t n = sealed.size() - SEAL_OVERHEAD;
    std::uint8_t* body = sealed.data() + NONCE_LEN;
    EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
    check(EVP_DecryptInit_ex2(ctx, aes_256_gcm(), key.data(), sealed.data(), nullptr), "AES-GCM decrypt init");
    // GCM decrypts a buffer onto itself when input and output are the same bytes.
    decrypt_run(ctx, body, n, body);
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LEN), body + n), "AES-GCM set tag");
    int finl = 0;
    if (EVP_DecryptFinal_ex(ctx, body + n, &finl) != 1) {
        wipe(body, n);
        return tl::unexpected(CryptoError{CryptoErrorKind::DecryptionFailed});
    }
    return sealed.subspan(NONCE_LEN, n);
}

tl::expected<Bytes, CryptoError> decrypt(const SecretKey& key, ByteView sealed) {
    Bytes out;
    if (auto r = decrypt_into(key, sealed, out); !r) return tl::unexpected(r.error());
    return out;
}

std::array<std::uint8_t, 64> ordered_keys(const Key32& a, const Key32& b) {
    std::array<std::uint8_t, 64> out{};
    const bool a_first = !(b < a);  // std::array compares lexicographically as unsigned bytes
    const Key32& lo = a_first ? a : b;
    const Key32& hi = a_first ? b : a;
    std::copy(lo.begin(), lo.end(), out.begin());
    std::copy(hi.begin(), hi.end(), out.begin() + 32);
    return out;
}

std::string sas_code(const Key32& a, const Key32& b) {
    static constexpr std::string_view LABEL = "tallowmere/v1/sas";
    const auto keys = ordered_keys(a, b);
    Sha256 h;
    h.update(as_bytes(LABEL));
    h.update(keys);
    const Digest d = h.finish();
    const std::uint32_t n = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                            (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
    std::string code = std::to_string(n % 1'000'000);
    code.insert(0, 6 - code.size(), '0');
    return code;
}

namespace {

// Constant-time: the shared secret's bytes must not steer a branch one by one.
bool all_zero(const SecretKey& s) noexcept {
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < s.size(); ++i) acc |= s.data()[i];
    return acc == 0;
}

}  // namespace

bool has_low_order(const Key32& point) {
    // Every clamped scalar is a multiple of the cofactor 8 and below 8 times the
    // prime subgroup's order, so the product is zero exactly for the points of small
    // order, whichever scalar is used.
    static const SecretKey any_scalar{[] {
        Key32 k{};
        k.fill(0x5a);
        return k;
    }()};
    return all_zero(x25519(any_scalar, point));
}

tl::expected<SecretKey, CryptoError> derive_session_key(const Identity& own, const Key32& peer_public) {
    SecretKey shared = x25519(own.secret, peer_public);
    if (all_zero(shared)) return tl::unexpected(CryptoError(CryptoErrorKind::LowOrderPoint));
    const auto salt = ordered_keys(own.public_key, peer_public);
    SecretKey key;
    if (!hkdf_sha256(salt, shared.view(), "tallowmere/v1/session-key", {key.data(), key.size()})) {
        fault("HKDF expansion to 32 bytes cannot fail");
    }
    return key;  // `shared` is wiped by its destructor
}

tl::expected<void, CryptoError> hkdf_sha256(ByteView salt, ByteView ikm, std::string_view info,
                                            std::span<std::uint8_t> out) {
    static const std::unique_ptr<EVP_KDF, KdfFree> kdf{EVP_KDF_fetch(nullptr, "HKDF", nullptr)};
    if (!kdf) fault("HKDF is not available");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx{EVP_KDF_CTX_new(kdf.get())};
    if (!ctx) fault("EVP_KDF_CTX_new failed");

    // OSSL_PARAM wants non-const pointers; OpenSSL only reads through them here.
    // An empty input keying material is legal HKDF; a one-byte dummy pointer keeps
    // OpenSSL from treating the key as absent.
    std::uint8_t empty = 0;
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    std::size_t i = 0;
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[i++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, ikm.empty() ? &empty : const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    if (!salt.empty()) {
        params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                        const_cast<std::uint8_t*>(salt.data()), salt.size());
    }
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<char*>(info.empty() ? "" : info.data()), info.size());
    params[i++] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        return tl::unexpected(CryptoError{CryptoErrorKind::HkdfExpansion});
    }
    return {};
}

struct Sha256::Impl {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(new Impl) {
    if (!impl_->ctx) fault("EVP_MD_CTX_new failed");
    check(EVP_DigestInit_ex2(impl_->ctx.get(), sha256_md(), nullptr), "SHA-256 init");
}
Sha256::~Sha256() { delete impl_; }
Sha256::Sha256(Sha256&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& o) noexcept {
    if (this != &o) {
        delete impl_;
        impl_ = std::exchange(o.impl_, nullptr);
    }
    return *this;
}

void Sha256::update(ByteView data) {
    if (!data.empty()) check(EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()), "SHA-256 update");
}

Digest Sha256::finish() {
    Digest d{};
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(impl_->ctx.get(), d.data(), &len), "SHA-256 final");
    // Ready for another message, as a fresh hasher would be.
    check(EVP_DigestInit_ex2(impl_->ctx.get(), sha256_md(), nullptr), "SHA-256 init");
    return d;
}

Digest sha256(ByteView data) {
    Digest d{};
    unsigned int len = 0;
    check(EVP_Digest(data.data(), data.size(), d.data(), &len, sha256_md(), nullptr), "SHA-256");
    return d;
}

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
        check(RAND_bytes(out.data() + done, static_cast<int>(n)), "the system random source failed");
        done += n;
    }
}

std::string to_hex(ByteView bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        s.push_back(DIGITS[b >> 4]);
        s.push_back(DIGITS[b & 0xf]);
    }
    return s;
}

}  // namespace core::crypto
