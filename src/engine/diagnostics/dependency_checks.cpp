/*
 * Measures the running build against the audited minimums and tries inotify, then reports the
 * three answers as rows. Version text goes through _installed_version and _version_tuple to become
 * a triple that can be compared number by number. The inotify probe has finished before the first
 * row is built, and nothing is cached, so each call gives a fresh answer.
 */
#include "engine/diagnostics/dependency_checks.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <limits>
#include <stdexcept>

#include "common/product_version.hpp"
#include "core/version.hpp"

namespace engine::diagnostics {

namespace {

std::string joined(const VersionTriple& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

// Arrays compare element by element from the left, so 0.10.0 ranks above 0.6.4; comparing the
// texts would rank it below. An equal version passes.
bool at_least(const VersionTriple& found, const VersionTriple& minimum) { return found >= minimum; }

}  // namespace

VersionTriple _version_tuple(std::string_view value) {
  VersionTriple out{0, 0, 0};
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < 3) {
    const std::size_t dot = value.find('.', start);
    const std::string_view piece = value.substr(start, dot == std::string_view::npos ? value.npos : dot - start);
    std::string digits;
    for (char c : piece)
      if (c >= '0' && c <= '9') digits.push_back(c);
    // The numbers read so far stay and the rest remain zero: "2.beta.7" gives 2.0.0, and the 7 is
    // not reached.
    if (digits.empty()) break;
    // A run of digits too long for a number reads as the largest one: it
    // still compares above every minimum.
    long long number = std::numeric_limits<long long>::max();
    // Only the range error can occur here, because digits is non-empty and holds nothing but 0 to
    // 9.
    try {
      number = std::stoll(digits);
    } catch (const std::out_of_range&) {
    }
    out[count++] = number;
    // Without this exit, npos + 1 would wrap to 0 and the text would be read again from its
    // beginning: "7" would become 7.7.7.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string _installed_version(std::string_view distribution, std::string_view module) {
  (void)distribution;  // no registry of installed packages in this build
  if (module == "quillmere") return std::string(core::version);
  if (module == "harness") return std::string(common::PRODUCT_VERSION);
  throw std::invalid_argument("No module named '" + std::string(module) + "'");
}

bool file_watching_available() {
  // The call can fail for want of kernel support but also because the user's limit of inotify
  // instances is used up; hence the remediation names both.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::vector<Diagnostic> _dependency_checks() {
  // Both module names are ones _installed_version knows, so its exception for unknown components
  // cannot arise from here.
  const std::string core = _installed_version("quillmere", "quillmere");
  const std::string product = _installed_version("quillmere-scrivan", "harness");
  const bool watching = file_watching_available();
  std::vector<Diagnostic> rows;
  rows.push_back(_diag("dependencies.core-version", "supply-chain",
                       at_least(_version_tuple(core), _MINIMUM_CORE_VERSION) ? "pass" : "fail", true,
                       "quillmere core=" + core + "; required>=" + joined(_MINIMUM_CORE_VERSION),
                       "Install the exact audited quillmere core build; development and release installations "
                       "must match."));
  rows.push_back(_diag("dependencies.product-version", "supply-chain",
                       at_least(_version_tuple(product), _MINIMUM_PRODUCT_VERSION) ? "pass" : "fail", true,
                       "quillmere-scrivan=" + product + "; required>=" + joined(_MINIMUM_PRODUCT_VERSION),
                       "Reinstall the current Scrivan candidate before accepting diagnostics."));
  rows.push_back(_diag("dependencies.watchdog", "projects", watching ? "pass" : "fail", true,
                       watching ? "inotify file-watching observer can be loaded"
                                : "inotify file-watching observer cannot be loaded",
                       "Install the declared file-watching runtime dependency (inotify support in the kernel) "
                       "and raise fs.inotify.max_user_instances if it is exhausted."));
  return rows;
}

}  // namespace engine::diagnostics
