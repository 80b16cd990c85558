// Witness modules: the rendered text against the independent oracle, the
// fact rules, writing (inert when disabled, named by its own digest, never
// outside the repository) and the generated module run by pytest.
#include "witness_fixture.hpp"

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "support/engine_probe_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace fs = std::filesystem;
using namespace witness_fixture;
using testsupport::probe_call;
using testsupport::probe_error;

namespace {

// Checks the Python test module that the engine makes from a list of facts, from its text to its
// run. The render call only returns the text; the tests that write call write_witness_tests on a
// temporary repository of their own, then look at, decode or run what it left. Pinned digests and
// a separate oracle settle the text, and error answers settle what is refused. GOLDEN_MODULE
// carries the first 16 hex digits of GOLDEN_MODULE_SHA, so a change in rendering must move both
// constants.
Json render(const Json& facts) { return Json{{"fn", "render_witness_test"}, {"facts", facts}}; }

TEST(WitnessWriter, ThreeFactsRenderTheGoldenModule) {
  const Json text = probe_call(render(three_facts()));
  ASSERT_TRUE(text.is_string()) << text;
  const std::string module = text.get<std::string>();
  // Size and line count hint at how a changed rendering differs, which the digest can't. The last
  // byte is one of the 52 newlines, so the module has 52 lines.
  EXPECT_EQ(module.size(), 1949u);
  EXPECT_EQ(common::sha256_hex(module), GOLDEN_MODULE_SHA);
  EXPECT_EQ(std::count(module.begin(), module.end(), '\n'), 52);
  EXPECT_EQ(module.back(), '\n');
  EXPECT_EQ(module.find('\r'), std::string::npos);
}

// Values that exercise every escape: both quotes, backslashes, control
// characters, DEL, "/", non-ASCII within and beyond the BMP, reals in both
// notations, non-finite reals, nested objects with unsorted keys.
TEST(WitnessWriter, RenderingAgreesWithTheOracleOnAwkwardValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The last list holds three single and three double quotes beside a backslash followed by n, so
  // neither triple quoting nor a plain copy would carry it through unharmed.
  const std::vector<Json> cases = {
      three_facts(),
      Json::array({fact("q", "def_count", "it's a \"quote\" \\ and \\' too")}),
      Json::array({fact("ctl", "def_count", std::string("a\nb\tc\r\b\f\x01\x1f\x7f/") + "\xc3\xa9\xf0\x9f\x98\x80")}),
      Json::array({fact("num", "def_count", Json::array({0.1, 1e16, 1e-5, -0.0, 12345678901234567.0, -3, 7})),
                   fact("nf", "def_count", Json::array({nan, inf, -inf}))}),
      Json::array({fact("obj", "calls", Json{{"z", 1}, {"a", Json{{"y", nullptr}, {"b", true}}}}, "h\xc3\xa9")}),
      Json::array({fact("lit", "signature", Json::array({"'''", "\\n", "\"\"\""}), "f'\\")}),
  };
  std::vector<Json> calls, requests;
  for (const auto& facts : cases) {
    calls.push_back(render(facts));
    requests.push_back(Json{{"op", "render"}, {"facts", facts}});
  }
  const auto ours = testsupport::run_engine_probe(calls);
  const auto theirs = oracle(requests);
  // Both lists are read by the same index below, so a missing oracle line has to stop the test
  // here.
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(ours[i].is_string()) << ours[i];
    const std::string text = ours[i].get<std::string>();
    EXPECT_EQ(text, theirs[i]["text"].get<std::string>()) << common::dumps(cases[i]);
    // Bytes above 0x7f are negative where char is signed and fail the first bound; elsewhere they
    // fail the second, as DEL does in both cases. Such characters must therefore appear as escapes
    // in the module.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); }));
  }
}

// The facts literal, read back by Python, gives the facts as given.
TEST(WitnessWriter, EmbeddedFactsDecodeToTheSameValues) {
  const Json facts = Json::array({fact("q", "calls", Json::array({"it's", "\"x\"", "a\\b", "l1\nl2", "\xc3\xa9t\xc3\xa9"}),
                                       "s'\\\"\xc3\xa9")});
  Repo repo;
  const Json receipt = probe_call(Json{{"fn", "write_witness_tests"}, {"repo_root", repo.root.string()},
                                       {"facts", facts}, {"enabled", true}});
  ASSERT_TRUE(receipt.contains("relative_path")) << receipt;
  // Takes the assignment as text and evaluates only its right-hand side, so the module itself is
  // not imported. This needs the whole literal on one line; with no such line, [0] raises and the
  // status is not 0.
  const std::string script =
      "import json,sys\n"
      "line=[l for l in open(sys.argv[1]) if l.startswith('FACTS = ')][0]\n"
      "FACTS=eval(line[len('FACTS = '):])\n"
      "print(json.dumps(FACTS, ensure_ascii=False, sort_keys=True))\n";
  const auto run = testsupport::run_program(
      "/usr/bin/python3", {"-c", script, (repo.root / receipt["relative_path"].get<std::string>()).string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // facts keeps insertion order while the script sorts its keys. Parsing both into nlohmann::json,
  // which orders keys by name, leaves only the values to compare.
  EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json::parse(facts.dump()));
}

TEST(WitnessWriter, FactRulesTable) {
  const std::string rel = "fact path must be relative and non-traversing";
  const std::string py = "fact path must name a Python file under tessary_orvo";
  const std::string bad_id = "fact_id must be a non-empty safe identifier";
  auto one = [](const Json& f) { return render(Json::array({f})); };
  // The duplicate pair has "/abs.py" in its second fact, so its answer also shows that repeated
  // ids are reported ahead of a bad path. "./" breaks the relative rule because nothing is left of
  // it once the dot is dropped.
  std::vector<testsupport::ProbeCase> cases = {
      {render(Json::array()), probe_error("ValueError", "at least one witness fact is required")},
      {render(Json::array({fact("x", "def_count", 1), fact("x", "def_count", 1, nullptr, "/abs.py")})),
       probe_error("ValueError", "fact ids must be unique")},
      {one(fact("a", "def_count", 1, nullptr, "tessary_orvo/../x.py")), probe_error("ValueError", rel)},
      {one(fact("a", "def_count", 1, nullptr, "/tessary_orvo/a.py")), probe_error("ValueError", rel)},
      {one(fact("a", "def_count", 1, nullptr, "")), probe_error("ValueError", rel)},
      {one(fact("a", "def_count", 1, nullptr, "./")), probe_error("ValueError", rel)},
      {one(fact("a", "def_count", 1, nullptr, "tessary_orvo/a.PY")), probe_error("ValueError", py)},
      {one(fact("a", "def_count", 1, nullptr, "other/a.py")), probe_error("ValueError", py)},
      {one(fact("a", "def_count", 1, nullptr, "tessary_orvo\\a.py")), probe_error("ValueError", py)},
      {one(fact("a", "def_count", 1, nullptr, "tessary_orvo/.py")), probe_error("ValueError", py)},
      {one(fact("a", "def_count", 1, nullptr, "tessary_orvo/a.py.")), probe_error("ValueError", py)},
      {one(fact("a", "def_count", 1, nullptr, "tessary_orvo")), probe_error("ValueError", py)},
      {one(fact("a", "Signature", 1, "f")), probe_error("ValueError", "unsupported witness kind: Signature")},
      {one(fact("a", "calls", 1, "")), probe_error("ValueError", "calls requires a scope")},
      {one(fact("a", "signature", 1)), probe_error("ValueError", "signature requires a scope")},
      {one(fact("a b", "def_count", 1)), probe_error("ValueError", bad_id)},
      {one(fact("a.b", "def_count", 1)), probe_error("ValueError", bad_id)},
      {one(fact("\xc3\xa9", "def_count", 1)), probe_error("ValueError", bad_id)},
      {one(fact("", "def_count", 1)), probe_error("ValueError", bad_id)},
      // Path rules come before the kind, the kind before the scope, the scope before the id.
      {one(fact("a b", "nope", 1, nullptr, "x.py")), probe_error("ValueError", py)},
      {one(fact("a b", "nope", 1)), probe_error("ValueError", "unsupported witness kind: nope")},
      {one(fact("a b", "calls", 1)), probe_error("ValueError", "calls requires a scope")},
  };
  // Accepted spellings. "..py" begins with two dots but is not the component "..", and unlike
  // ".py" it has a name before its suffix.
  for (const char* path : {"./tessary_orvo/a.py", "tessary_orvo//x/./b.py", "tessary_orvo/..py"}) {
    // The id mixes upper and lower case letters, a hyphen, an underscore and a digit; a space, a
    // dot and a non-ASCII letter are refused above.
    const Json f = fact("Ab-_9", "def_count", 1, nullptr, path);
    // _validate_fact answers null for a good fact, and that null serves below as the mark of an
    // accepted case.
    cases.push_back({Json{{"fn", "_validate_fact"}, {"fact", f}}, nullptr});
  }
  // The writer never checks `expected`.
  cases.push_back({Json{{"fn", "_validate_fact"}, {"fact", fact("Ab-_9", "def_count", Json())}}, nullptr});
  // Called on the spot, the lambda copies the calls out in table order, so results[i] belongs to
  // cases[i].
  const auto results = testsupport::run_engine_probe([&] {
    std::vector<Json> calls;
    for (const auto& c : cases) calls.push_back(c.call);
    return calls;
  }());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].expected.is_null()) {
      EXPECT_TRUE(results[i].is_null()) << common::dumps(cases[i].call) << " gave " << common::dumps(results[i]);
    } else {
      EXPECT_EQ(results[i], cases[i].expected) << common::dumps(cases[i].call);
    }
  }
}

TEST(WitnessWriter, DisabledChecksTheRootAndCreatesNothing) {
  Repo repo;
  const Json inert{{"enabled", false}, {"relative_path", nullptr}, {"fact_n", 0}, {"content_sha256", nullptr},
                   {"namespace", "tests/_quillmere_witness"}};
  auto write = [](const fs::path& root, const Json& facts, bool enabled) {
    return Json{{"fn", "write_witness_tests"}, {"repo_root", root.string()}, {"facts", facts}, {"enabled", enabled}};
  };
  // Disabled, the writer still checks the root but not the facts: an empty list and a fact with a
  // bad id, kind and path both give the inert receipt. The last call is enabled and fails on its
  // empty list, so the final check for a tests folder covers a refused write as well.
  const auto results = testsupport::run_engine_probe({
      write(repo.root, Json::array(), false),
      write(repo.root, Json::array({fact("bad id", "x", 1, nullptr, "/etc/x")}), false),
      write(repo.root / "missing", three_facts(), false),
      write(repo.root / PATH, three_facts(), false),
      write("/", three_facts(), false),
      write(repo.root, Json::array(), true),
  });
  EXPECT_EQ(results[0], inert);
  EXPECT_EQ(results[1], inert);
  EXPECT_EQ(results[2].value("error", ""), "FileNotFoundError") << results[2];
  EXPECT_EQ(results[3], probe_error("ValueError", "repo_root must be a non-root directory"));
  EXPECT_EQ(results[4], probe_error("ValueError", "repo_root must be a non-root directory"));
  EXPECT_EQ(results[5], probe_error("ValueError", "at least one witness fact is required"));
  EXPECT_FALSE(fs::exists(repo.root / "tests"));
}

TEST(WitnessWriter, TheModuleIsNamedByItsOwnDigestAndRewrittenIdentically) {
  Repo repo;
  const Json facts = three_facts();
  // The same facts from last to first. Their order is part of the module's text, so this gives
  // another digest and another file name.
  Json reordered = Json::array({facts[2], facts[1], facts[0]});
  auto write = [&](const Json& f) {
    return Json{{"fn", "write_witness_tests"}, {"repo_root", repo.root.string()}, {"facts", f}, {"enabled", true}};
  };
  const auto results = testsupport::run_engine_probe({write(facts), write(facts), write(reordered)});
  const Json golden{{"enabled", true}, {"relative_path", GOLDEN_MODULE}, {"fact_n", 3},
                    {"content_sha256", GOLDEN_MODULE_SHA}, {"namespace", "tests/_quillmere_witness"}};
  EXPECT_EQ(results[0], golden);
  EXPECT_EQ(results[1], golden);
  ASSERT_TRUE(results[2].contains("relative_path")) << results[2];
  EXPECT_NE(results[2]["relative_path"], golden["relative_path"]);
  const std::string bytes = read(repo.root / GOLDEN_MODULE);
  EXPECT_EQ(common::sha256_hex(bytes), GOLDEN_MODULE_SHA);
  const std::string other = read(repo.root / results[2]["relative_path"].get<std::string>());
  EXPECT_EQ(results[2]["content_sha256"], common::sha256_hex(other));
  // Three writes, two files: the second write landed on the first one's name with the same bytes.
  EXPECT_EQ(repo.module_count(), 2u);  // earlier modules stay
}

// A link inside the repository that leads out of it (to a folder, or a
// dangling link to a file that does not exist yet) is refused before
// anything is created.
TEST(WitnessWriter, LinksLeadingOutOfTheRepositoryAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root, const fs::path& outside)> arrange;
  } cases[] = {
      {"witness folder linked outside",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root / "tests");
         // The target exists, so creating the folders would succeed and the module would land
         // outside if the link were simply followed.
         fs::create_directory_symlink(outside, root / "tests/_quillmere_witness");
       }},
      {"tests folder linked to a missing folder outside",
       [](const fs::path& root, const fs::path& outside) {
         // A dangling link looks absent to fs::exists, which follows it, though the name is taken
         // and points outside.
         fs::create_directory_symlink(outside / "not-yet", root / "tests");
       }},
      {"module name linked to a missing file outside",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root / "tests/_quillmere_witness");
         // The folders are genuine and only the final name is a link. It can be set up beforehand
         // because the name follows from the rendered facts, so the write below must use
         // three_facts().
         fs::create_symlink(outside / "planted.py", root / GOLDEN_MODULE);
       }},
  };
  for (const auto& c : cases) {
    Repo repo;
    // A neighbour of the repository in the same temporary folder. It has to exist before the call,
    // because the first case links to it and is_empty throws on a missing path.
    const fs::path outside = repo.root.parent_path() / "outside";
    fs::create_directories(outside);
    c.arrange(repo.root, outside);
    const Json result = probe_call(Json{{"fn", "write_witness_tests"}, {"repo_root", repo.root.string()},
                                        {"facts", three_facts()}, {"enabled", true}});
    EXPECT_EQ(result.value("error", ""), "ValueError") << c.name << ": " << result;
    EXPECT_TRUE(fs::is_empty(outside)) << c.name;
  }
}

// The generated module run by pytest passes on the file it describes and
// fails the case whose fact no longer holds.
TEST(WitnessWriter, PytestPassesOnTheFileAndFailsAfterEachKindOfChange) {
  ASSERT_TRUE(pytest_available()) << PYTEST_MISSING;
  struct Case {
    std::string name;
    std::string source;
    std::string failing;  // the case id that must fail; empty: all pass
  } cases[] = {
      {"unchanged", SOURCE, ""},
      {"parameter renamed", "def f(a, /, b, *args, d, **kw):\n    pass\n\n\ndef g(self):\n    self.save()\n    len(x)\n    make()()\n", "f-1"},
      {"call changed", "def f(a, /, b, *args, c, **kw):\n    pass\n\n\ndef g(self):\n    self.store()\n    len(x)\n    make()()\n", "f_2"},
      {"definition added", SOURCE + "\n\nclass C:\n    pass\n", "f3"},
  };
  // Each edit breaks one fact alone. Renaming c to d changes f's signature but neither g's calls
  // nor the count; the added class raises def_count from 2 to 3, so classes count as definitions.
  for (const auto& c : cases) {
    Repo repo;
    const Json receipt = probe_call(Json{{"fn", "write_witness_tests"}, {"repo_root", repo.root.string()},
                                         {"facts", three_facts()}, {"enabled", true}});
    // The golden name is expected in all the cases, since the source is replaced only after the
    // module is written.
    ASSERT_EQ(receipt.value("relative_path", ""), GOLDEN_MODULE) << receipt;
    write(repo.root / PATH, c.source);
    const auto run = pytest(repo.root);
    if (c.failing.empty()) {
      EXPECT_EQ(run.status, 0) << c.name << "\n" << run.out << run.err;
      EXPECT_NE(run.out.find("3 passed"), std::string::npos) << c.name << "\n" << run.out;
    } else {
      EXPECT_NE(run.status, 0) << c.name;
      // The two passes matter as much as the failure: an edit that broke the whole run would also
      // give a non-zero status. The id in brackets then ties the failure to its fact, as in
      // test_memory_fact_witness[f-1] for the renamed parameter.
      EXPECT_NE(run.out.find("1 failed, 2 passed"), std::string::npos) << c.name << "\n" << run.out;
      EXPECT_NE(run.out.find("test_memory_fact_witness[" + c.failing + "]"), std::string::npos) << c.name << "\n"
                                                                                               << run.out;
    }
  }
}

}  // namespace
