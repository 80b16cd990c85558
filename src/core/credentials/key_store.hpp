// API keys of model providers and of the local core API, kept in the
// operating system's credential store (on Linux the Secret Service, through
// libsecret). Keys are never written to files here and there is no file
// fallback: without a credential store, storing fails.
//
// Entries: service "quillmere", account "api_key:" + provider id exactly as
// given (no trimming, no case change); one entry per account.
//
// The calls block on D-Bus round trips: call them from a worker thread, never
// from an I/O thread. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/errors.hpp"

namespace core::credentials {

inline constexpr std::string_view SERVICE_NAME = "quillmere";

/// The credential-store facility cannot be reached (no session bus, no
/// Secret Service provider). Carries the facility's own reason.
class KeyStoreUnavailable : public common::RuntimeError {
 public:
  using common::RuntimeError::RuntimeError;
};

/// The store was reachable but refused or failed an operation.
class KeyStoreError : public common::RuntimeError {
 public:
  using common::RuntimeError::RuntimeError;
};

/// One credential-store backend. Implementations throw KeyStoreUnavailable
/// when the facility is missing and KeyStoreError for failures of the store.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual void set_secret(std::string_view service, std::string_view account, std::string_view secret) = 0;
  /// nullopt when no entry exists.
  virtual std::optional<std::string> get_secret(std::string_view service, std::string_view account) = 0;
  /// Removing an absent entry is no error.
  virtual void delete_secret(std::string_view service, std::string_view account) = 0;
};

/// The Secret Service over the session D-Bus (gnome-keyring, KeePassXC, ...).
/// Entries use the generic schema with the attributes "service" and
/// "username", so `secret-tool lookup service quillmere username api_key:x`
/// finds them.
class SecretServiceKeyStore final : public KeyStore {
 public:
  void set_secret(std::string_view service, std::string_view account, std::string_view secret) override;
  std::optional<std::string> get_secret(std::string_view service, std::string_view account) override;
  void delete_secret(std::string_view service, std::string_view account) override;
};

/// A store in memory, for tests. Can pretend to be unavailable, to fail, or
/// to read back something other than what was stored.
class InMemoryKeyStore final : public KeyStore {
 public:
  void set_secret(std::string_view service, std::string_view account, std::string_view secret) override;
  std::optional<std::string> get_secret(std::string_view service, std::string_view account) override;
  void delete_secret(std::string_view service, std::string_view account) override;

  void set_unavailable(bool unavailable);
  /// Every operation throws KeyStoreError(message) while set.
  void set_failure(std::optional<std::string> message);
  /// get_secret returns this instead of the stored value while set.
  void set_read_override(std::optional<std::optional<std::string>> value);
  std::size_t size() const;

 private:
  void check() const;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> entries_;
  bool unavailable_ = false;
  std::optional<std::string> failure_;
  std::optional<std::optional<std::string>> read_override_;
};

/// Replaces the process's backend (tests install an InMemoryKeyStore);
/// nullptr restores the Secret Service. Returns the previous one.
std::shared_ptr<KeyStore> set_key_store(std::shared_ptr<KeyStore> store);
/// The backend in use.
std::shared_ptr<KeyStore> current_key_store();

/// Stores `api_key` for `provider_id`, replacing an existing entry.
/// Throws common::RuntimeError naming the missing facility, how to
/// install it, and ending "Refusing to write API keys to plain files." when
/// the facility is unavailable; KeyStoreError for failures of the store.
void store_api_key(std::string_view provider_id, std::string_view api_key);

/// The stored key, or nullopt when none is stored or the facility is
/// unavailable. Throws KeyStoreError for other failures of the store.
std::optional<std::string> get_api_key(std::string_view provider_id);

/// Removes the entry; never throws.
void delete_api_key(std::string_view provider_id) noexcept;

}  // namespace core::credentials
