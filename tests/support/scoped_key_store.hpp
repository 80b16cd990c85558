// An in-memory credential store in place of the real one for the length of
// a test.
#pragma once

#include <memory>

#include "core/credentials/key_store.hpp"

namespace testsupport {

/// Installs a fresh InMemoryKeyStore as the process's credential store and
/// puts the previous one back when destroyed (also when an assertion ends the
/// test early). `->` reaches the store to script or inspect it. Not
/// thread-safe: the backend is process-wide.
class ScopedKeyStore {
 public:
  ScopedKeyStore() : previous_(core::credentials::set_key_store(store_)) {}
  ~ScopedKeyStore() { core::credentials::set_key_store(previous_); }
  ScopedKeyStore(const ScopedKeyStore&) = delete;
  ScopedKeyStore& operator=(const ScopedKeyStore&) = delete;

  core::credentials::InMemoryKeyStore* operator->() const { return store_.get(); }

 private:
  std::shared_ptr<core::credentials::InMemoryKeyStore> store_ =
      std::make_shared<core::credentials::InMemoryKeyStore>();
  std::shared_ptr<core::credentials::KeyStore> previous_;
};

}  // namespace testsupport
