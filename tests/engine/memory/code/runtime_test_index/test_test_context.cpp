// The explicit-test lookup and context resolution over a small source tree,
// through engine-probe: the order of the checks, the caps, files changed
// between the lookup and the read, and the exact function text handed out.
#include "common/hashing.hpp"
#include "support/engine_probe_table.hpp"
#include "support/test_env.hpp"
#include "engine/memory/code/runtime_test_index/records.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
namespace rti = engine::memory::runtime_test_index;
using Json = nlohmann::ordered_json;

namespace {

const std::string K = "tessary_orvo/k.py";
// One source holding the awkward shapes: a function under two decorators, a method indented inside
// a class, and two definitions of `twice` in opposite branches that share one scope id. The
// `\xC3\xA9` pair is a single two-byte UTF-8 character, so byte and character counts differ in
// `decorated`.
const std::string K_SRC =
    "import functools\n\ndef deco(f):\n    return f\n\n@deco\n@functools.wraps(deco)\ndef decorated():\n"
    "    return \"\xC3\xA9\"\n\nclass K:\n    def method(self):\n        x = 1\n        return x\n\n"
    "if True:\n    def twice():\n        return 1\nelse:\n    def twice():\n        return 2\n";
// The three expected texts are cut from K_SRC by hand and must be edited together with it. None
// ends in a newline.
const std::string DECORATED = "def decorated():\n    return \"\xC3\xA9\"";
// Only the first line loses its indentation; the later lines keep the eight spaces they have in
// the file.
const std::string METHOD = "def method(self):\n        x = 1\n        return x";
const std::string TWICE = "def twice():\n        return 2";

const std::string T1 = "tests/test_k.py::test_one";

// Each function returns its own number, so a payload paired with the wrong scope shows up as a
// text mismatch: i = 3 gives `def f3():` and `return 3`.
std::string six_functions() {
  std::string out;
  for (int i = 1; i <= 6; ++i) out += "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n";
  return out;
}

// A function whose text is exactly `bytes` UTF-8 bytes, mostly two-byte
// characters.
std::string body_of_size(std::size_t bytes) {
  // The head takes 23 bytes and the closing quote one. For 16384 bytes, fill is 16360, or 8180
  // two-byte characters; for 16385 it is 16361, so one `a` goes in first and the same 8180 follow.
  // The text then has only about 8200 characters, so a cap counted in characters would not trip.
  // `bytes` must be at least 24, or the unsigned subtraction wraps.
  const std::string head = "def big():\n    return '";
  std::size_t fill = bytes - head.size() - 1;
  std::string text = head;
  if (fill % 2) {
    text += 'a';
    --fill;
  }
  for (std::size_t i = 0; i < fill / 2; ++i) text += "\xC3\xA9";
  return text + "'";
}

// The tree and its digests are built anew for each test. `write` keeps a file and its pin in step,
// `index` turns the pins into an index, and the remaining helpers build probe requests and the
// answers expected for them.
class RuntimeTestContext : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the temporary directory is canonicalised, because `root` does not exist until the first
    // `write` creates it.
    root = fs::canonical(dir.path()) / "root";
    write(K, K_SRC);
    write("tessary_orvo/six.py", six_functions());
    // The newline added here belongs to the file and not to the function: the file has 16385 bytes
    // while the payload has exactly 16384, the largest size the context test expects to be
    // accepted.
    write("tessary_orvo/cap_ok.py", body_of_size(16384) + "\n");
    write("tessary_orvo/cap_over.py", body_of_size(16385) + "\n");
    // A lone `\xe9` byte is not valid UTF-8. The lookup still resolves a scope in this file; only
    // the context is refused.
    write("tessary_orvo/latin1.py", "x = '\xe9'\n");
    write("tessary_orvo/unpinned.py", "def u(): pass\n");
    write("tessary_orvo/a_first.py", "def a(): pass\n");
    write("tessary_orvo/z_last.py", "def z(): pass\n");
    // Written without `write`, so it gets no pin and stays outside `root`. The link to it needs
    // the package directory that the earlier writes created.
    std::ofstream(dir.path() / "outside.py") << "def o(): pass\n";
    fs::create_symlink(dir.path() / "outside.py", root / "tessary_orvo/link_out.py");
    std::ofstream(dir.path() / "plain_file") << "x";
  }

  // Binary mode keeps the bytes on disk equal to the bytes hashed. Writing the same path again
  // replaces its pin, but an index built earlier keeps the old one.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
    pins[rel] = common::sha256_hex(text);
  }

  // An index whose one test ran `scopes` (stored in this order).
  Json index(const std::vector<std::string>& scopes, bool via_scope_tests = false) {
    rti::DigestMap sha(pins.begin(), pins.end());
    // The file stays on disk and only its pin goes, which gives the stale case. The fingerprint
    // below is computed after this removal, so the index remains consistent and is not refused as
    // corrupt first.
    sha.erase("tessary_orvo/unpinned.py");
    Json pinned = Json::object();
    for (const auto& [k, v] : sha) pinned[k] = v;
    Json scope_tests = Json::object();
    for (const auto& s : scopes) scope_tests[s] = {T1};
    Json out = {{"scope_tests", scope_tests}, {"source_sha256", pinned}, {"source_fingerprint", rti::_fingerprint(sha)}};
    // With the flag set, `scope_tests` is the only link left between the test and its scopes, so
    // the lookup has to search it in reverse.
    out["test_scopes"] = via_scope_tests ? Json::object() : Json{{T1, scopes}};
    return out;
  }

  // An empty `source_root` stands for the fixture's own root, so these helpers cannot send an
  // empty root to the probe.
  Json call(const std::string& fn, const Json& idx, const std::string& key = T1, bool enabled = true,
            const std::string& source_root = "") {
    return {{"fn", fn}, {"index", idx}, {"test_id", key}, {"source_root", source_root.empty() ? root.string() : source_root},
            {"enabled", enabled}};
  }
  Json lookup(const Json& idx, const std::string& key = T1, bool enabled = true, const std::string& r = "") {
    return call("lookup_runtime_scopes_for_test_key", idx, key, enabled, r);
  }
  Json context(const Json& idx, const std::string& key = T1, bool enabled = true, const std::string& r = "") {
    return call("resolve_runtime_context_for_test_key", idx, key, enabled, r);
  }
  // The fingerprint is echoed from the index in every outcome, including the refusals and the
  // index whose fingerprint is wrong.
  static Json key_decision(const std::string& status, const std::string& key, const std::vector<std::string>& scopes,
                           const std::string& reason, const Json& idx) {
    return {{"status", status}, {"test_id", key}, {"scopes", scopes}, {"reason", reason},
            {"source_fingerprint", idx.value("source_fingerprint", "")}};
  }
  // A refusal carries an empty array of payloads; a bare `{}` would become null in this JSON type.
  static Json ctx_refused(const std::string& status, const std::string& key, const std::string& reason, const Json& idx) {
    return {{"status", status}, {"test_id", key}, {"payloads", Json::array()}, {"reason", reason},
            {"source_fingerprint", idx.value("source_fingerprint", "")}};
  }
  // The digest covers the function's text alone, unlike the pins, which cover whole files.
  static Json payload(const std::string& scope, const std::string& source) {
    return {{"scope", scope}, {"source", source}, {"sha256", common::sha256_hex(source)}};
  }

  testsupport::TempDir dir;
  fs::path root;
  // Keyed by the path relative to `root`, with the digest of the text last written there.
  std::map<std::string, std::string> pins;
};

}  // namespace

TEST_F(RuntimeTestContext, LookupChecksInOrder) {
  // Deliberately not in sorted order: `K.method` sorts before `decorated` because upper case comes
  // first. The stored-order row and the sorted row therefore expect different lists.
  const std::vector<std::string> k_scopes = {K + "::decorated", K + "::K.method"};
  const Json good = index(k_scopes);
  Json corrupt = good;
  // Only the fingerprint changes; the pins stay as they were, so the mismatch between the two is
  // the sole defect.
  corrupt["source_fingerprint"] = std::string(64, '0');
  Json empty_fp = Json{{"scope_tests", Json::object()}, {"source_sha256", Json::object()}, {"source_fingerprint", ""}};
  Json parse_err = good;
  parse_err["parse_errors"] = {K};
  const std::string bad_key = "src/a.py::t";
  const auto fb = [](const std::string& key, const std::string& reason, const Json& idx) {
    return key_decision("fallback_required", key, {}, reason, idx);
  };
  // Early rows carry several defects at once, and the reason returned shows which check ran first:
  // disabled, then key, then index. Likewise the parse-error row names a nonexistent root, and the
  // outward link has no pin yet is reported as a missing source. Existence and pin are checked
  // file by file: `a_first.py` passes, then `unpinned.py` is stale before `zz_missing.py` is
  // reached.
  testsupport::expect_probe_table({
      {lookup(corrupt, bad_key, false), key_decision("disabled", bad_key, {}, "feature-disabled", corrupt)},
      {lookup(corrupt, bad_key), fb(bad_key, "invalid-test-key", corrupt)},
      {lookup(corrupt), fb(T1, "corrupt-runtime-index", corrupt)},
      {lookup(empty_fp), fb(T1, "corrupt-runtime-index", empty_fp)},
      {lookup(good, "tests/test_k.py::other"), fb("tests/test_k.py::other", "no-observed-scopes", good)},
      {lookup(parse_err, T1, true, "/nonexistent"), fb(T1, "source-parse-error", parse_err)},
      {lookup(good, T1, true, (dir.path() / "missing").string()), fb(T1, "missing-source-root", good)},
      {lookup(good, T1, true, (dir.path() / "plain_file").string()), fb(T1, "missing-source-root", good)},
      {lookup(good, T1, true, "/"), fb(T1, "missing-source-root", good)},
      {lookup(index({"tessary_orvo/link_out.py::o"})), fb(T1, "missing-source-root", index({"tessary_orvo/link_out.py::o"}))},
      {lookup(index({"tessary_orvo/unpinned.py::u"})), fb(T1, "stale-runtime-index", index({"tessary_orvo/unpinned.py::u"}))},
      // The first file in sorted order decides.
      {lookup(index({"tessary_orvo/z_last.py::z", "tessary_orvo/a_first.py::a", "tessary_orvo/unpinned.py::u"})),
       fb(T1, "stale-runtime-index", index({"tessary_orvo/z_last.py::z", "tessary_orvo/a_first.py::a", "tessary_orvo/unpinned.py::u"}))},
      {lookup(index({"tessary_orvo/unpinned.py::u", "tessary_orvo/a_first.py::a", "tessary_orvo/zz_missing.py::m"})),
       fb(T1, "stale-runtime-index", index({"tessary_orvo/unpinned.py::u", "tessary_orvo/a_first.py::a", "tessary_orvo/zz_missing.py::m"}))},
      {lookup(index({"tessary_orvo/a_missing.py::m", "tessary_orvo/unpinned.py::u"})),
       fb(T1, "missing-source-root", index({"tessary_orvo/a_missing.py::m", "tessary_orvo/unpinned.py::u"}))},
      {lookup(good), key_decision("resolved", T1, k_scopes, "exact-test-key", good)},
      // Without a test_scopes entry: the scopes whose tests list the key, sorted.
      {lookup(index(k_scopes, true)),
       key_decision("resolved", T1, {K + "::K.method", K + "::decorated"}, "exact-test-key", index(k_scopes, true))},
  });
}

TEST_F(RuntimeTestContext, ContextPayloadsCapsAndBodies) {
  std::vector<std::string> five, six;
  for (int i = 1; i <= 6; ++i) {
    (i <= 5 ? five : six).push_back("tessary_orvo/six.py::f" + std::to_string(i));
  }
  // `six` holds only f6 until the first five are put in front, giving f1 to f6 in order.
  six.insert(six.begin(), five.begin(), five.end());
  // This order is neither sorted nor the order in the source, so either kind of reordering would
  // fail the payload row.
  const Json stored_order = index({K + "::K.method", K + "::twice", K + "::decorated"});
  const Json class_scope = index({K + "::K"});
  const Json latin1 = index({"tessary_orvo/latin1.py::x"});
  std::vector<Json> five_payloads;
  for (int i = 1; i <= 5; ++i) {
    five_payloads.push_back(payload("tessary_orvo/six.py::f" + std::to_string(i),
                                    "def f" + std::to_string(i) + "():\n    return " + std::to_string(i)));
  }
  const auto fb = [](const std::string& reason, const Json& idx) {
    return ctx_refused("fallback_required", T1, reason, idx);
  };
  // Lookup and context rows for the same index are paired to show where a refusal arises: six
  // scopes and the Latin-1 file both resolve in the lookup, and only the context step turns them
  // down. Five scopes pass and six do not.
  testsupport::expect_probe_table({
      {context(index({"x"}), "bad", false), ctx_refused("disabled", "bad", "feature-disabled", index({"x"}))},
      {context(index(five)), {{"status", "resolved"}, {"test_id", T1}, {"payloads", five_payloads},
                              {"reason", "exact-test-key-context"}, {"source_fingerprint", index(five)["source_fingerprint"]}}},
      {lookup(index(six)), key_decision("resolved", T1, six, "exact-test-key", index(six))},
      {context(index(six)), fb("scope-cap-exceeded", index(six))},
      {context(index({"tessary_orvo/cap_ok.py::big"})),
       {{"status", "resolved"}, {"test_id", T1}, {"payloads", {payload("tessary_orvo/cap_ok.py::big", body_of_size(16384))}},
        {"reason", "exact-test-key-context"}, {"source_fingerprint", index({"tessary_orvo/cap_ok.py::big"})["source_fingerprint"]}}},
      {context(index({"tessary_orvo/cap_over.py::big"})), fb("payload-cap-exceeded", index({"tessary_orvo/cap_over.py::big"}))},
      // Payloads in stored order; a decorated function starts at `def`; a
      // method's first line has no indentation; the later `twice` wins.
      {context(stored_order),
       {{"status", "resolved"}, {"test_id", T1},
        {"payloads", {payload(K + "::K.method", METHOD), payload(K + "::twice", TWICE), payload(K + "::decorated", DECORATED)}},
        {"reason", "exact-test-key-context"}, {"source_fingerprint", stored_order["source_fingerprint"]}}},
      {context(class_scope), fb("source-body-unavailable", class_scope)},
      {lookup(latin1), key_decision("resolved", T1, {"tessary_orvo/latin1.py::x"}, "exact-test-key", latin1)},
      {context(latin1), fb("source-body-unavailable", latin1)},
  });
}

TEST_F(RuntimeTestContext, FileChangedBetweenLookupAndRead) {
  const Json idx = index({K + "::decorated"});
  Json rewrite = context(idx);
  // The probe applies `after_lookup` between the two steps. The extra newline leaves the text of
  // `decorated` untouched, yet the whole file no longer matches its pin, so the context is refused
  // as stale.
  rewrite["after_lookup"] = {{"write", {{K, K_SRC + "\n"}}}};
  Json remove = context(idx);
  remove["after_lookup"] = {{"delete", {K}}};
  testsupport::expect_probe_table({{rewrite, ctx_refused("fallback_required", T1, "stale-runtime-index", idx)}});
  // The probe's rewrite is still on disk. Without restoring the pinned text, the next lookup would
  // already answer stale and the deletion would not be what is tested. `idx` stays valid because
  // the text, and so its digest, is the same as before.
  write(K, K_SRC);
  testsupport::expect_probe_table({{remove, ctx_refused("fallback_required", T1, "source-body-unavailable", idx)}});
}
