/*
 * Reads, stores and deletes one secret through libsecret's synchronous calls, which block the
 * calling thread. All three use the same schema and the same service and username attributes;
 * these find the entry, so changing them in one call alone would lose sight of a saved key.
 * Failures arrive as a GError, which take_error turns into the text of the returned error.
 */
#include "keyring.hpp"

#include <libsecret/secret.h>

namespace quorvane::gui::keyring {

namespace {

const SecretSchema* schema() {
    // Static, so the returned pointer stays valid after the call. The entry with the null name
    // ends the attribute list.
    static const SecretSchema s = {"com.marlowick.quorvane.ApiKey",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Takes ownership of error and frees it, so the caller must not touch it afterwards. With null the
// context alone is returned, which covers a store that fails without giving a reason.
std::string take_error(GError* error, const char* context) {
    std::string text = context;
    if (error) {
        text += ": ";
        text += error->message;
        g_error_free(error);
    }
    return text;
}

}  // namespace

Result<std::string> get() {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", SERVICE,
                                                "username", USER, nullptr);
    if (error) return make_error(take_error(error, "secret store lookup failed"));
    // No error and no secret means that the lookup worked but found no entry, hence the separate
    // message.
    if (!secret) return make_error("no API key in the secret store");
    // Copied first, because the buffer belongs to libsecret and has to go back through its own
    // free function.
    std::string key(secret);
    secret_password_free(secret);
    return key;
}

Result<void> set(const std::string& key) {
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Quorvane relay API key", key.c_str(), nullptr, &error,
        "service", SERVICE, "username", USER, nullptr);
    if (!ok || error) return make_error(take_error(error, "secret store refused the key"));
    return {};
}

Result<void> remove() {
    GError* error = nullptr;
    // The returned flag, whether something was removed, is ignored: deleting a key that is not
    // there counts as success.
    secret_password_clear_sync(schema(), nullptr, &error, "service", SERVICE, "username", USER,
                               nullptr);
    if (error) return make_error(take_error(error, "secret store delete failed"));
    return {};
}

}  // namespace quorvane::gui::keyring

namespace quorvane::gui {

Result<void> keyring_set(const std::string& key) {
    return keyring::set(key);
}

}  // namespace quorvane::gui
