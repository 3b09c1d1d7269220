// libsecret's synchronous calls, on whichever thread calls them (they run their own
// main-loop iteration internally). The returned secret is freed with
// secret_password_free, which wipes it.
#include <memory>
#include <string.h>

#include <libsecret/secret.h>

#include "secret_store/secret_store.hpp"

namespace desktop::secret_store {
namespace {

struct GErrorFree {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct PasswordFree {
    void operator()(gchar* p) const noexcept { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

// Matches items by their two attributes whatever schema wrote them.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema x{};
        x.name = "com.fernwhistle.morrowfeld.Password";
        x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        x.attributes[0].name = "service";
        x.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        x.attributes[1].name = "account";
        x.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return x;
    }();
    return &s;
}

SecretStoreError to_error(const GError& e) {
    // No bus or no provider is "unavailable"; anything the service itself said
    // (locked collection, dismissed prompt) is a refusal.
    const bool unavailable = e.domain == G_IO_ERROR || e.domain == G_DBUS_ERROR;
    return SecretStoreError(unavailable ? SecretStoreErrorKind::Unavailable : SecretStoreErrorKind::Refused,
                            e.message ? e.message : "secret service error");
}

}  // namespace

LibsecretStore::LibsecretStore(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

tl::expected<std::optional<std::string>, SecretStoreError> LibsecretStore::read_secret() {
    GError* raw = nullptr;
    PasswordPtr value(secret_password_lookup_sync(schema(), nullptr, &raw, "service", service_.c_str(), "account",
                                                  account_.c_str(), nullptr));
    ErrorPtr error(raw);
    if (error) return tl::unexpected(to_error(*error));
    // A locked collection also answers "nothing" without an error: both mean no value.
    if (!value) return std::optional<std::string>{};
    return std::optional<std::string>{std::string(value.get())};
}

tl::expected<void, SecretStoreError> LibsecretStore::write_secret(std::string_view value) {
    std::string text(value);
    GError* raw = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Morrowfeld device identity",
                                                   text.c_str(), nullptr, &raw, "service", service_.c_str(),
                                                   "account", account_.c_str(), nullptr);
    ::explicit_bzero(text.data(), text.size());
    ErrorPtr error(raw);
    if (error) return tl::unexpected(to_error(*error));
    if (!ok) return tl::unexpected(SecretStoreError(SecretStoreErrorKind::Refused, "the secret was not stored"));
    return {};
}

}  // namespace desktop::secret_store
