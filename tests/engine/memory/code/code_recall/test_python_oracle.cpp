// The strict Python front-end against the interpreter's own `ast` module,
// run as an independent oracle over the snippet corpus: validity, every
// definition's name, level, segment and scope hash, its qualified name,
// ordinal and lines, and the symbol sets.
#include "engine/memory/code/code_recall/code_chunk_index.hpp"
#include "engine/memory/code/code_recall/python_syntax.hpp"

#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

namespace python = engine::memory::code_recall::python;

namespace {

// Built from the source directory, so the test finds its script and data from whatever directory
// it is started in.
std::filesystem::path here() { return testsupport::source_dir() / "tests/engine/memory/code/code_recall"; }

// Runs the script in its own directory and collects its standard output to the end before parsing.
// A pipe that cannot be opened gives a null value, which the caller's is_object check catches.
nlohmann::json run_oracle() {
  const std::string command = "cd '" + here().string() + "' && python3 -W ignore python_oracle.py";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return nullptr;
  std::string out;
  char buffer[65536];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return nlohmann::json::parse(out);
}

// Reads one case name per line with an optional reason after a tab. Without a tab, substr(0, npos)
// takes the whole line as the name and the reason stays empty.
std::map<std::string, std::string> deviations() {
  std::map<std::string, std::string> out;
  std::ifstream in(here() / "python_deviations.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    out[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
  }
  return out;
}

}  // namespace

TEST(PythonOracle, FrontEndAgreesWithTheInterpreterOverTheCorpus) {
  const nlohmann::json oracle = run_oracle();
  ASSERT_TRUE(oracle.is_object()) << "python3 oracle did not run";
  auto known = deviations();
  std::size_t compared = 0;
  for (const auto& c : oracle["cases"]) {
    const std::string name = c["name"];
    const std::string source = c["source"];
    // Erasing skips a listed case and ticks it off at once, so whatever remains after the loop
    // names no case in the corpus.
    if (known.erase(name)) continue;
    SCOPED_TRACE(name);
    std::optional<python::Module> module;
    std::string error;
    try {
      module = python::parse(source);
    } catch (const python::SyntaxError& e) {
      error = std::string(e.what()) + " at byte " + std::to_string(e.offset());
    }
    EXPECT_EQ(module.has_value(), c["valid"].get<bool>()) << error;
    ++compared;
    // Definitions, sites and names exist to compare just where both sides accept the source; a
    // disagreement was already reported above.
    if (!module || !c["valid"].get<bool>()) continue;
    nlohmann::json defs = nlohmann::json::array();
    for (const auto& d : module->definitions()) {
      const std::string segment(module->segment(d));
      // The fields are positional, so their order must match the arrays the script prints.
      defs.push_back({d.name, d.level, segment, engine::memory::code_recall::scope_hash(segment)});
    }
    EXPECT_EQ(defs, c["defs"]);
    nlohmann::json sites = nlohmann::json::array();
    for (const auto& s : engine::memory::code_recall::python_scope_sites(source))
      sites.push_back({s.qualname, s.ordinal, s.line_start, s.line_end});
    EXPECT_EQ(sites, c["sites"]);
    nlohmann::json names = nlohmann::json::array();
    for (const auto& s : module->symbols()) names.push_back(s);
    EXPECT_EQ(names, c["names"]);
  }
  // The streamed begin() is evaluated on failure alone, when the map is not empty.
  EXPECT_TRUE(known.empty()) << "deviations that name no corpus case: " << known.begin()->first;
  // Keeps an empty corpus, or one excused entirely by deviations, from passing.
  EXPECT_GT(compared, 0U);
}
