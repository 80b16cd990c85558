/*
 * Checks at run time that the libraries a release depends on really load and work. The vector test
 * drives a small table from creation to row count on an in-memory database; the keyring test opens
 * shared libraries and looks up symbols without calling them. Both end in the same report printer
 * and signal a failed step by throwing, so a report appears only after the steps before it have
 * passed.
 */
#include "programs/cli/self_tests.hpp"

#include <dlfcn.h>

#include <map>
#include <ostream>
#include <stdexcept>
#include <variant>

#include "common/json_text.hpp"
#include "core/sqlite_compat.hpp"

namespace programs::cli {

namespace {

using JsonScalar = std::variant<std::string, std::int64_t>;

// One JSON line with keys sorted and the ", " / ": " separators.
void print_report(std::ostream& out, const std::map<std::string, JsonScalar>& members) {
  nlohmann::json report = nlohmann::json::object();
  // Visiting the variant keeps the types apart: a row count is written as a JSON number, a version
  // as a string.
  for (const auto& [key, value] : members)
    std::visit([&](const auto& v) { report[key] = v; }, value);
  out << common::dumps(report, common::JsonStyle{.compact = false, .ensure_ascii = true, .sort_keys = true})
      << std::endl;
}

// dlopen handle that is released when the test ends.
class Library {
 public:
  // RTLD_NOW resolves the library's undefined functions at once, so an unmet dependency fails here
  // and not at a later call.
  explicit Library(const std::string& soname) : handle_(::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    // A throwing constructor means the destructor does not run, so dlclose never gets a null
    // handle.
    if (!handle_) {
      const char* why = ::dlerror();
      throw std::runtime_error("cannot load " + soname + ": " + (why ? why : "unknown error"));
    }
  }
  ~Library() { ::dlclose(handle_); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Clears any older loader error before the lookup, so the message read afterwards belongs to
  // this symbol.
  void* symbol(const std::string& soname, const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (!address) {
      const char* why = ::dlerror();
      throw std::runtime_error("cannot load " + soname + ": " + (why ? why : std::string(name) + " missing"));
    }
    return address;
  }

 private:
  void* handle_;
};

}  // namespace

int release_vector_self_test(std::ostream& out, const VectorExtensionLoader& load) {
  core::Connection conn(":memory:");
  // Closed on every path, the failing ones included.
  struct Closer {
    // Declared after the connection it refers to, so it is destroyed first, while that connection
    // still exists. Errors from close are swallowed because an exception leaving a destructor ends
    // the process.
    core::Connection& conn;
    ~Closer() {
      try {
        conn.close();
      } catch (...) {
      }
    }
  } closer{conn};

  try {
    if (load)
      load(conn);
    else
      core::load_sqlite_vec(conn);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("sqlite-vec could not be loaded: ") + e.what());
  }
  conn.execute("CREATE VIRTUAL TABLE release_vec_probe USING vec0(v float[2])");
  // The blob is 8 zero bytes: two 4-byte floats, which matches the declared float[2].
  conn.execute("INSERT INTO release_vec_probe(rowid, v) VALUES (1, ?)",
               {core::Value(core::Blob{std::string(8, '\0')})});
  const std::int64_t rows = conn.scalar("SELECT COUNT(*) FROM release_vec_probe")->as_int();
  const std::string sqlite_version = conn.scalar("SELECT sqlite_version()")->as_text();

  print_report(out, {{"driver", core::sqlite3_driver().name()},
                     {"result", std::string(rows == 1 ? "PASS" : "FAIL")},
                     {"sqlite_version", sqlite_version},
                     {"vec0_rows", rows}});
  return 0;
}

int release_keyring_self_test(std::ostream& out, const KeyringLibraries& libraries) {
  Library libsecret(libraries.libsecret);
  // The entry points the credential store calls.
  for (const char* name : {"secret_password_store_sync", "secret_password_lookup_sync",
                           "secret_password_clear_sync", "secret_service_get_sync"})
    libsecret.symbol(libraries.libsecret, name);

  Library glib(libraries.glib);
  auto version_part = [&](const char* name) {
    // GLib exports its version as unsigned variables, not functions, so the symbol's address is
    // read as data. Values 2, 78 and 1 give "2.78.1".
    return std::to_string(*static_cast<const unsigned*>(glib.symbol(libraries.glib, name)));
  };
  const std::string glib_version = version_part("glib_major_version") + "." + version_part("glib_minor_version") +
                                   "." + version_part("glib_micro_version");

  print_report(out, {{"backend", std::string("quillmere::config::SecretServiceKeyStore")},
                     {"glib", glib_version},
                     {"libsecret", std::string("available")},
                     {"result", std::string("PASS")}});
  return 0;
}

}  // namespace programs::cli
