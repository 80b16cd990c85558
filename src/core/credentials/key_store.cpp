/*
 * Keeps provider API keys in the desktop's Secret Service through libsecret, with an in-memory
 * store that can stand in for it. The free functions at the end take the current store from a
 * shared slot and turn a provider id into an account name. Two kinds of error run through the
 * code: "unavailable" means that no usable service was reached, the other that a service was
 * reached but failed. Callers treat the two differently, so every new failure path has to pick the
 * right one.
 */
#include "core/credentials/key_store.hpp"

#include <libsecret/secret.h>

namespace core::credentials {

namespace {

// Items are matched by their service and username attributes alone, not by schema name, so an
// entry stored under another schema with the same attributes is found too. The null entry ends the
// attribute list.
const SecretSchema* generic_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// Frees the GError on each way out, including when raise throws; raise has copied the message by
// then.
struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
};

// Errors that mean "there is no usable Secret Service", as opposed to a
// service that answered and refused.
bool means_unavailable(const GError* error) {
  // Error codes are only meaningful within their domain, so the domain is tested first. A D-Bus
  // error not listed here, such as denied access, counts as a refusal.
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NOT_SUPPORTED:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
        return true;
      default:
        return false;
    }
  }
  // Failing to reach a session bus at all ("Cannot autolaunch D-Bus without
  // X11 $DISPLAY", a dead socket) surfaces as an I/O error or G_IO_ERROR.
  return error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR;
}

// Must be given a non-null error, as it reads the message at once.
[[noreturn]] void raise(const GError* error, std::string_view operation) {
  std::string reason = error->message ? error->message : "unknown error";
  if (means_unavailable(error)) throw KeyStoreUnavailable("Secret Service unavailable: " + reason);
  throw KeyStoreError("Secret Service " + std::string(operation) + " failed: " + reason);
}

// Connects once per call so that a missing session bus is reported as
// "unavailable" before any item call is tried.
void ensure_service() {
  GErrorHolder err;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.error);
  if (!service) {
    // libsecret can return null without an error only in odd cases; these are reported as
    // unavailable too.
    if (err.error) raise(err.error, "connection");
    throw KeyStoreUnavailable("Secret Service unavailable");
  }
  g_object_unref(service);
}

std::mutex g_store_mutex;
std::shared_ptr<KeyStore> g_store;

// For a provider id "abc" the account is "api_key:abc". Changing the prefix would make keys
// already stored impossible to find.
std::string account_for(std::string_view provider_id) { return "api_key:" + std::string(provider_id); }

}  // namespace

void SecretServiceKeyStore::set_secret(std::string_view service, std::string_view account,
                                       std::string_view secret) {
  ensure_service();
  // The C calls need null-terminated text, which a string_view does not promise, hence the copies.
  std::string svc(service), acct(account), value(secret);
  std::string label = svc + " " + acct;
  GErrorHolder err;
  // The attributes are passed as name and value pairs, and the last nullptr ends that list.
  // Storing again with the same attributes replaces the earlier secret.
  gboolean ok = secret_password_store_sync(generic_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           value.c_str(), nullptr, &err.error, "service", svc.c_str(),
                                           "username", acct.c_str(), nullptr);
  if (!ok) {
    if (err.error) raise(err.error, "store");
    throw KeyStoreError("Secret Service store failed");
  }
}

std::optional<std::string> SecretServiceKeyStore::get_secret(std::string_view service,
                                                             std::string_view account) {
  ensure_service();
  std::string svc(service), acct(account);
  GErrorHolder err;
  gchar* value = secret_password_lookup_sync(generic_schema(), nullptr, &err.error, "service", svc.c_str(),
                                             "username", acct.c_str(), nullptr);
  // The lookup returns null both on failure and when nothing matches, so the error is tested
  // first; only a clean miss becomes an empty optional.
  if (err.error) raise(err.error, "lookup");
  if (!value) return std::nullopt;
  std::string out(value);
  secret_password_free(value);
  return out;
}

void SecretServiceKeyStore::delete_secret(std::string_view service, std::string_view account) {
  ensure_service();
  std::string svc(service), acct(account);
  GErrorHolder err;
  secret_password_clear_sync(generic_schema(), nullptr, &err.error, "service", svc.c_str(), "username",
                             acct.c_str(), nullptr);
  // The return value is ignored because it is false also when nothing matched. Deleting an absent
  // key is therefore no error.
  if (err.error) raise(err.error, "delete");
}

// Callers must hold mutex_. When both switches are set, "unavailable" wins over the failure
// message.
void InMemoryKeyStore::check() const {
  if (unavailable_) throw KeyStoreUnavailable("in-memory credential store switched off");
  if (failure_) throw KeyStoreError(*failure_);
}

void InMemoryKeyStore::set_secret(std::string_view service, std::string_view account,
                                  std::string_view secret) {
  std::lock_guard lock(mutex_);
  check();
  // The line break keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise
  // share one key.
  entries_[std::string(service) + '\n' + std::string(account)] = std::string(secret);
}

std::optional<std::string> InMemoryKeyStore::get_secret(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  check();
  if (read_override_) return *read_override_;
  auto it = entries_.find(std::string(service) + '\n' + std::string(account));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void InMemoryKeyStore::delete_secret(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  check();
  entries_.erase(std::string(service) + '\n' + std::string(account));
}

void InMemoryKeyStore::set_unavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

void InMemoryKeyStore::set_failure(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

// The outer optional switches the override on; the inner one is the answer reads then give. An
// outer value holding an empty inner one makes each read report a missing key, while the stored
// entries stay untouched.
void InMemoryKeyStore::set_read_override(std::optional<std::optional<std::string>> value) {
  std::lock_guard lock(mutex_);
  read_override_ = std::move(value);
}

std::size_t InMemoryKeyStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Passing null clears the slot, and the next current_key_store call then creates the default
// store. The returned previous store may be null as well.
std::shared_ptr<KeyStore> set_key_store(std::shared_ptr<KeyStore> store) {
  std::lock_guard lock(g_store_mutex);
  auto previous = g_store;
  g_store = std::move(store);
  return previous;
}

// Returns a shared pointer, so a store in use survives being swapped out, and the lock is not held
// during the slow service calls.
std::shared_ptr<KeyStore> current_key_store() {
  std::lock_guard lock(g_store_mutex);
  if (!g_store) g_store = std::make_shared<SecretServiceKeyStore>();
  return g_store;
}

// Only unavailability is reworded into advice for the user; a refusal by the service reaches the
// caller unchanged.
void store_api_key(std::string_view provider_id, std::string_view api_key) {
  try {
    current_key_store()->set_secret(SERVICE_NAME, account_for(provider_id), api_key);
  } catch (const KeyStoreUnavailable& e) {
    throw common::RuntimeError(
        std::string("The OS credential store is not available (") + e.what() +
        "). Install and start a Secret Service provider such as gnome-keyring "
        "(Debian/Ubuntu: apt install gnome-keyring libsecret-1-0) in your desktop session. "
        "Refusing to write API keys to plain files.");
  }
}

// An unavailable store looks the same as a missing key here, while other store errors still throw.
std::optional<std::string> get_api_key(std::string_view provider_id) {
  try {
    return current_key_store()->get_secret(SERVICE_NAME, account_for(provider_id));
  } catch (const KeyStoreUnavailable&) {
    return std::nullopt;
  }
}

// An exception leaving a noexcept function would end the process, so all are swallowed. The caller
// cannot tell whether the key was removed.
void delete_api_key(std::string_view provider_id) noexcept {
  try {
    current_key_store()->delete_secret(SERVICE_NAME, account_for(provider_id));
  } catch (...) {
  }
}

}  // namespace core::credentials
