// How the block's code recall ranks scopes for a developer's question: the
// words a question and a scope are matched by, and the rank over a small
// project whose answers are spelled the way code spells them (inside
// identifiers, in docstrings, inflected otherwise than in the question).
#include "engine/memory/code/code_recall/recall_ranking.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <set>

using namespace engine::memory::code_recall;
namespace llm = engine::memory::llm;

namespace {

// Every text gets the same vector, so the cosine ties and the words decide;
// `table` gives chosen texts their own vector.
struct FlatEmbedder {
  // Held by shared pointer, and captured that way in fn(), so that a test still sees the count and
  // can still change the table after an index has taken its copy of the function.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::map<std::string, std::vector<double>>> table =
      std::make_shared<std::map<std::string, std::vector<double>>>();
  llm::EmbedFn fn() const {
    return {.one = [calls = calls, table = table](const std::string& text) {
      ++*calls;
      const auto it = table->find(text);
      // A vector put into the table must have three components as well, to be comparable with this
      // default.
      return it != table->end() ? it->second : std::vector<double>{1.0, 0.0, 0.0};
    }};
  }
};

std::vector<std::string> names(const ChunkList& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c->name);
  return out;
}

// A shop's code: each question below is answered by one function whose
// words the question does not spell as the code does, beside scopes that
// share the question's most common words.
const char* const kShop[][3] = {
    {"apply_discount",
     "def apply_discount(price, code):\n    \"\"\"The price after the discount code.\"\"\"\n"
     "    return price * (1 - DISCOUNT_CODES.get(code, 0))", "python"},
    {"cancel_order",
     "def cancel_order(order_id):\n    \"\"\"Release the reserved stock and refund the charge.\"\"\"\n"
     "    order = _orders[order_id]\n    for sku, line in order.items():\n        release_stock(sku, line)\n"
     "    order[\"state\"] = \"cancelled\"", "python"},
    {"retry_with_backoff",
     "def retry_with_backoff(call, attempts=4):\n    for attempt in range(attempts):\n        try:\n"
     "            return call()\n        except CardDeclined:\n            sleep(2 ** attempt)", "python"},
    {"parseCookieHeader",
     "function parseCookieHeader(header) {\n  return header.split(';').map(pair => pair.trim());\n}", "javascript"},
    // Shares the common words ("order", "the", "price") many times over.
    {"OrderReport",
     "class OrderReport:\n    \"\"\"The order totals: the order count, the order price, the order state.\"\"\"\n"
     "    def order_totals(self, orders):\n        return [order.price for order in orders]\n"
     "    def order_count(self, orders):\n        return len(orders)\n"
     "    def order_states(self, orders):\n        return {order.state for order in orders}", "python"},
    {"secure_filename",
     "def secure_filename(filename):\n    \"\"\"A filename that can safely be stored.\"\"\"\n"
     "    return filename.replace('/', '_')", "python"},
    {"place_order",
     "def place_order(cart):\n    \"\"\"Charge the card and record the order.\"\"\"\n    return charge(cart.total())", "python"},
};

// Adds the scopes in table order, which is the order that decides ties when words and cosine are
// equal.
std::shared_ptr<CodeChunkIndex> shop(const FlatEmbedder& e) {
  auto index = std::make_shared<CodeChunkIndex>(e.fn());
  for (const auto& [name, body, lang] : kShop) index->add(name, body, lang);
  return index;
}

}  // namespace

TEST(RecallWords, IdentifiersSplitLowerCasedAndStemmed) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  // An identifier of several parts yields each part stemmed, then the whole lower-cased but
  // unstemmed: parseHTTPDate gives pars, http, date, parsehttpdate. A run of capitals ends before
  // the one that starts the next word. A word of one part, like __init__, is not repeated as a
  // whole. Digits stay with their letters, so utf8 is one word, and operators vanish. Lower-casing
  // reaches beyond ASCII, but ß is not folded to ss.
  const Case cases[] = {
      {"load_config", {"load", "config", "load_config"}},
      {"parseHTTPDate", {"pars", "http", "date", "parsehttpdate"}},
      {"HTTPServer", {"http", "server", "httpserver"}},
      {"__init__", {"init"}},
      {"Where are cookies parsed?", {"where", "ar", "cooki", "pars"}},
      {"cookie parse parsing parses", {"cooki", "pars", "pars", "pars"}},
      {"retry retries retrying", {"retri", "retri", "retri"}},
      {"cancel cancelled called call", {"cancel", "cancel", "call", "call"}},
      {"status class migrations migrate", {"statu", "class", "migrat", "migrat"}},
      {"serialization serialize safely safe", {"serial", "serial", "safe", "safe"}},
      {"utf8 2 ** attempt", {"utf8", "2", "attempt"}},
      {"Größe — GRÖSSE", {"größe", "grösse"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(recall_words(c.text), c.words) << c.text;
}

// question_words gives the same words as recall_words, followed by pairs of neighbours written as
// one, so that "file's name" can meet code that spells it filename.
TEST(RecallWords, AQuestionsNeighbouringWordsAreAlsoJoined) {
  const std::vector<std::string> words = question_words("Is the file's name safe? load_config");
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 8),
            (std::vector<std::string>{"is", "the", "file", "name", "safe", "load", "config", "load_config"}))
      << "a possessive's s is no word";
  // Compared as a set, so the order of the joined words is left open. "the" + "file" becomes
  // "thefile" and is stemmed to "thefil"; no pair reaches into load_config, which is an
  // identifier.
  const std::set<std::string> joined(words.begin() + 8, words.end());
  EXPECT_EQ(joined, (std::set<std::string>{"isth", "thefil", "filenam", "namesaf"}))
      << "only plain words are joined, stemmed as code's filename is";
  // The code's single word ends in the same stem as the joined pair above, and that equality is
  // what makes the two match.
  EXPECT_EQ(recall_words("def filename(self):")[1], "filenam");
}

TEST(RankForQuestion, TheAnsweringScopeComesFirstWhereverItSpellsTheQuestionsWords) {
  FlatEmbedder e;
  const auto index = shop(e);
  struct Case {
    const char* question;
    const char* answer;
    bool whole_identifiers_miss;  // search_hybrid's overlap ranks another first
  };
  // Each question gets the same vector as the scopes from FlatEmbedder, so the cosine cannot help
  // and the words alone must find the answer.
  const Case cases[] = {
      // Two words in the question, one in the code.
      {"How is an uploaded file's name made safe?", "secure_filename", true},
      // Only inside an identifier, and inflected otherwise ("retrying").
      {"How long do we wait before retrying a declined card?", "retry_with_backoff", true},
      // In the docstring and a string; "order" is everywhere, "reserved"
      // and "cancelled" are rare and count for more.
      {"What happens to the reserved stock when an order is cancelled?", "cancel_order", false},
      // camelCase and plural.
      {"where are cookies parsed from the header", "parseCookieHeader", true},
      {"Where do we apply the discount code to a price?", "apply_discount", false},
      // The identifier itself.
      {"why does place_order fail?", "place_order", false},
  };
  for (const Case& c : cases) {
    const ChunkList hits = rank_for_question(*index, c.question, 1);
    ASSERT_EQ(hits.size(), 1u) << c.question;
    EXPECT_EQ(hits[0]->name, c.answer) << c.question;
    // Whole identifiers compared case-sensitively with the question's words.
    if (c.whole_identifiers_miss) {
      // Keeps these cases honest: were the older overlap search to find the answer too, the case
      // would no longer show what splitting, stemming and joining add.
      EXPECT_NE(index->search_hybrid(c.question, query_symbols(c.question), 1, 0.5, 0.5)[0]->name, c.answer)
          << c.question;
    }
  }
}

// A class is matched by its own lines: its methods' bodies are theirs.
TEST(RecallWords, AClassGivesItsMethodsBodiesToThem) {
  struct Case {
    const char* body;
    const char* own;
  };
  // Kept are the class's header, docstring and attributes plus each method's decorators and def
  // line; method bodies and blank lines go. LIMIT = 3 comes after a method body and must still be
  // found, since its indentation returns to the class's level. The kept lines of a class each end
  // in a newline, whereas a body that is no class comes back unchanged, without one added.
  const Case cases[] = {
      {"class Desk:\n    \"\"\"Returns.\"\"\"\n    RATE = 2\n\n    def fee(self, case):\n        if case.opened:\n"
       "            return RATE\n\n    @property\n    def open(self):\n        return 1\n    LIMIT = 3",
       "class Desk:\n    \"\"\"Returns.\"\"\"\n    RATE = 2\n    def fee(self, case):\n    @property\n"
       "    def open(self):\n    LIMIT = 3\n"},
      {"@dataclass\nclass Point:\n    x: int\n    async def move(self):\n        await go()",
       "@dataclass\nclass Point:\n    x: int\n    async def move(self):\n"},
      // Not a class: the body as it is, nested functions included.
      {"def outer():\n    def inner():\n        return 1\n    return inner", "def outer():\n    def inner():\n"
                                                                             "        return 1\n    return inner"},
  };
  for (const Case& c : cases) EXPECT_EQ(_own_lines(c.body), c.own) << c.body;
}

// A scope around one that ranks above it gives way (the method answers);
// one that ranks above what it holds stays.
TEST(RankForQuestion, AnEnclosingScopeGivesWayToAHigherRankedInnerOne) {
  // Just the name, file and line range matter here; the other chunk fields are placeholders.
  const auto scope = [](std::string name, std::int64_t from, std::int64_t to, std::string file = "a.py") {
    return std::make_shared<const Chunk>(name, "x", "h", std::vector<float>{}, std::set<std::string>{}, "", "",
                                         ScopePlace{std::move(file), 0, from, to});
  };
  const ChunkPtr cls = scope("Desk", 1, 100), method = scope("Desk.fee", 40, 50), other = scope("f", 1, 5, "b.py"),
                 later = scope("Desk.open", 60, 70);
  const auto names = [](const ChunkList& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c->name);
    return out;
  };
  // Desk is dropped because fee stands before it, and its slot goes to the next in rank: three
  // results are still returned, with Desk.open moving up.
  EXPECT_EQ(names(_without_enclosing({method, cls, other, later}, 3)),
            (std::vector<std::string>{"Desk.fee", "f", "Desk.open"}));
  // The order of rank alone differs: Desk comes before the method it holds, so both stay.
  EXPECT_EQ(names(_without_enclosing({cls, method, other}, 3)), (std::vector<std::string>{"Desk", "Desk.fee", "f"}));
  // The limit applies together with the dropping, so a single result is the method.
  EXPECT_EQ(names(_without_enclosing({method, cls}, 1)), (std::vector<std::string>{"Desk.fee"}));
}

TEST(RankForQuestion, CosineDecidesBetweenEqualWordsAndTiesKeepTheIndexOrder) {
  FlatEmbedder e;
  auto index = std::make_shared<CodeChunkIndex>(e.fn());
  index->add("first", "def first():\n    return shared");
  index->add("second", "def second():\n    return shared");
  index->add("third", "def third():\n    return other");
  // "first" and "second" hold the word equally often in bodies of equal length, so index order
  // settles them, and "third" lacks it.
  EXPECT_EQ(names(rank_for_question(*index, "shared", 3)), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(names(rank_for_question(*index, "", 2)), (std::vector<std::string>{"first", "second"}))
      << "no words: the cosine alone";

  // The question and the second body share one axis while the first keeps the default one, so
  // their cosines are 1 and 0 although their words match equally.
  FlatEmbedder near;
  (*near.table)["shared"] = {0.0, 1.0, 0.0};
  (*near.table)["def second():\n    return shared"] = {0.0, 1.0, 0.0};
  // A new index is needed because the scopes must be embedded through this embedder; the names,
  // bodies and order are those of the first index.
  auto meaning = std::make_shared<CodeChunkIndex>(near.fn());
  for (const auto& c : *index->chunks()) meaning->add(c->name, c->body);
  EXPECT_EQ(names(rank_for_question(*meaning, "shared", 2)), (std::vector<std::string>{"second", "first"}));

  // Building the indexes already called the embedder, so what counts is the difference: the two
  // calls below, one with a top count of 0 and one on an empty index, add 2.
  const int before = *e.calls;
  EXPECT_TRUE(rank_for_question(*index, "shared", 0).empty());
  EXPECT_TRUE(rank_for_question(CodeChunkIndex(e.fn()), "shared", 5).empty());
  EXPECT_EQ(*e.calls, before + 2) << "the question is embedded once, also for an empty index";
  // Without an embedder the question cannot be turned into a vector, and that is an error even
  // though the index is empty.
  EXPECT_THROW(rank_for_question(CodeChunkIndex({}), "shared", 5), std::logic_error);
}

TEST(RankForQuestion, AReplacedScopeIsMatchedByItsNewWords) {
  FlatEmbedder e;
  auto index = std::make_shared<CodeChunkIndex>(e.fn());
  // Added first so that it wins ties, which the last expectation of this test relies on.
  index->add("g", "def g():\n    return gamma");
  index->add("f", "def f():\n    return alpha");
  EXPECT_EQ(names(rank_for_question(*index, "alpha", 1)), (std::vector<std::string>{"f"}));
  // The same name with a new body replaces the scope instead of adding a second one.
  index->add("f", "def f():\n    return beta + 1");
  EXPECT_EQ(names(rank_for_question(*index, "beta", 1)), (std::vector<std::string>{"f"}));
  // No scope holds "alpha" any more, so both tie on words and cosine and g wins by index order.
  // Had a word of the old body stayed behind, f would still come first.
  EXPECT_EQ(names(rank_for_question(*index, "alpha", 1)), (std::vector<std::string>{"g"}))
      << "the old body's words left with it";
}

TEST(RankForQuestion, AWarmedIndexSplitsNoScopeOnItsFirstQuestionAndAChangeSplitsOnlyWhatItAdded) {
  FlatEmbedder e;
  CodeChunkIndex index(e.fn());
  ChunkList restored;
  // Restored chunks carry their vectors, here equal to the embedder's default, as if loaded from
  // storage instead of being added through the embedder.
  for (const auto& [name, body, lang] : kShop)
    restored.push_back(std::make_shared<const Chunk>(name, body, "h", std::vector<float>{1, 0, 0}, std::set<std::string>{}));
  index.append_restored(std::move(restored));
  // Has to run after the restore, since it prepares the words of the scopes the index holds at
  // that moment.
  warm_recall_words(index);
  // The counter takes no index as argument, so earlier tests may have raised it; just differences
  // from this value mean anything.
  const std::uint64_t warmed = _scopes_split();
  EXPECT_EQ(names(rank_for_question(index, "how is a discount applied to the price", 1)),
            (std::vector<std::string>{"apply_discount"}));
  EXPECT_EQ(_scopes_split(), warmed) << "the first question after the load";

  index.add("ship_order", "def ship_order(order):\n    return courier.ship(order)");
  EXPECT_EQ(names(rank_for_question(index, "which courier ships an order", 1)),
            (std::vector<std::string>{"ship_order"}));
  // The question itself had to split the new scope, but the words of the restored ones were
  // carried over.
  EXPECT_EQ(_scopes_split(), warmed + 1) << "an unwarmed change: only the added scope";
  index.add("ship_order", "def ship_order(order):\n    return courier.deliver(order)");
  warm_recall_words(index);
  const std::uint64_t rewarmed = _scopes_split();
  // Two splits since the first warming: one for the added ship_order and one for its replacement,
  // this time done by warm_recall_words so that the question below finds nothing left to split.
  EXPECT_EQ(rewarmed, warmed + 2);
  EXPECT_EQ(names(rank_for_question(index, "which courier delivers", 1)), (std::vector<std::string>{"ship_order"}));
  EXPECT_EQ(_scopes_split(), rewarmed);
}

namespace {

// A project of a few thousand scopes drawn from a small vocabulary, whose
// vectors lie on a few directions (some exactly, some nearly), with
// repeated bodies: many equal lexical scores, cosines and ranks.
class RandomProject {
 public:
  // The seed fixes the directions and each later pick, so with the same standard library a failing
  // round can be repeated.
  explicit RandomProject(unsigned seed) : rng_(seed) {
    for (auto& d : directions_)
      for (auto& x : d) x = std::uniform_real_distribution<double>(-1, 1)(rng_);
  }

  // Captures this, so the project must outlive each index built with the function; the test below
  // declares it first for that reason.
  llm::EmbedFn fn() const {
    return {.one = [this](const std::string& text) { return vector_of(text); }};
  }
  std::vector<double> direction(std::size_t i) const { return {directions_[i].begin(), directions_[i].end()}; }

  std::string body(const std::string& name) {
    static const char* const kWords[] = {"order",  "price",  "cookie", "parseHeader", "session_id", "retry",
                                         "stock",  "cache",  "token",  "route",       "matchRoute", "value",
                                         "config", "loaded", "loads",  "HTTPServer",  "file_name",  "refund"};
    // Once a body exists, about one call in four returns an earlier one unchanged. Its def line
    // then still carries the earlier scope's name, which is what gives differently named scopes
    // equal words and equal vectors.
    if (!bodies_.empty() && pick(4) == 0) return bodies_[pick(bodies_.size())];  // a repeated body
    std::string out = "def " + name + "(x):\n    return x";
    const std::size_t words = 1 + pick(12);
    for (std::size_t w = 0; w < words; ++w) {
      // Falling frequencies: a few words in most scopes, most in few.
      const std::size_t at = std::min(pick(18), pick(18));
      out += std::string(" + ") + kWords[at];
    }
    bodies_.push_back(out);
    return out;
  }
  // Requires n of at least 1, since n - 1 would wrap around at 0; body() checks that bodies_ is
  // not empty before it picks from it.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  // Depends on nothing but the text, so a repeated body gets an identical vector and thus an exact
  // cosine tie. The hash chooses one of six directions, and its bit 8 decides whether the vector
  // stays exactly on it or is shifted by 0 to 0.3 in each component. The shift amount runs to 15
  // at most, as a vector has 16 components.
  std::vector<double> vector_of(const std::string& text) const {
    const std::size_t h = std::hash<std::string>{}(text);
    std::vector<double> v(directions_[h % directions_.size()].begin(), directions_[h % directions_.size()].end());
    if ((h >> 8) % 2)
      for (std::size_t i = 0; i < v.size(); ++i) v[i] += 0.05 * static_cast<double>((h >> (i % 48)) % 7);
    return v;
  }

  std::mt19937 rng_;
  std::array<std::array<double, 16>, 6> directions_{};
  std::vector<std::string> bodies_;
};

}  // namespace

// Compares rank_for_question with _rank_by_full_scan as the reference, after each round of
// changes, so lists that were updated wrongly show up as a different order.
TEST(RankForQuestion, TheInvertedListsRankAsAScanOfEveryScopeThroughAddsReplacementsAndForgets) {
  RandomProject project(136);
  CodeChunkIndex index(project.fn());
  // The file follows from the scope's number: scope 125 lies in f5.py. Replacing a scope must pass
  // the same place again, and 3000 scopes put 50 into each of the 60 files.
  const auto place = [](std::size_t scope) { return ScopePlace{"f" + std::to_string(scope % 60) + ".py", 0}; };
  std::size_t scopes = 0;
  for (; scopes < 3000; ++scopes) {
    const std::string name = "scope_" + std::to_string(scopes);
    index.add(name, project.body(name), "python", place(scopes));
  }
  // Besides ordinary questions there is one whose words no scope holds and an empty one, where the
  // cosine alone must give the order.
  const std::vector<std::string> questions = {
      "where is the order price refunded", "how do we parse the cookie header", "session id retry",
      "which route matches", "the config file name is loaded", "unrelated words entirely", "stock", ""};
  // Round 0 checks the index as first built, before any change or warming; the seven later rounds
  // change it first.
  for (int round = 0; round < 8; ++round) {
    if (round > 0) {
      for (int i = 0; i < 40; ++i) {  // replaced bodies: new logic, the old record retired
        // Picks among all numbers given out so far, so it can also hit a scope whose file was
        // retired in an earlier round, which then enters the index again.
        const std::size_t s = project.pick(scopes);
        const std::string name = "scope_" + std::to_string(s);
        index.add(name, project.body(name), "python", place(s));
      }
      for (int i = 0; i < 30; ++i, ++scopes) {
        const std::string name = "scope_" + std::to_string(scopes);
        index.add(name, project.body(name), "python", place(scopes));
      }
      // Takes a whole file out of the running, with an empty second argument, so the lists must
      // also cope with scopes that leave without a successor.
      index.retire_superseded(place(project.pick(60)).file, {});
      // Warms in rounds 3 and 6. In the others the first question has to bring the words up to
      // date itself, so both paths are compared.
      if (round % 3 == 0) warm_recall_words(index);
    }
    // Taken after the changes, because the index holds fewer scopes than numbers given out once a
    // file has been retired.
    const std::int64_t n = static_cast<std::int64_t>(index.size());
    for (std::size_t q = 0; q < questions.size(); ++q) {
      // Questions along a direction give many cosines near 1, so few scopes
      // need their dot product; the rest compare the full scan's order.
      const llm::EmbedFn along{.one = [&](const std::string&) { return project.direction(q % 6); }};
      const ChunkList full = _rank_by_full_scan(index, questions[q], n, along);
      // Covers a single result, small and medium cuts, the whole index and a count beyond it. For
      // n + 5 the expected list is cut at n, so asking for too many must return all scopes and no
      // more.
      for (const std::int64_t k : {std::int64_t{1}, std::int64_t{6}, std::int64_t{50}, n, n + 5}) {
        const ChunkList ranked = rank_for_question(index, questions[q], k, along);
        const ChunkList expected(full.begin(), full.begin() + std::min(k, n));
        // The lists hold pointers, so equality asks for the same chunk objects in the same order:
        // two scopes with equal bodies and scores may not change places. The assertion ends the
        // test at the first difference, as later rounds build on the same index.
        ASSERT_EQ(ranked, expected) << "round " << round << ", question '" << questions[q] << "', top " << k;
      }
    }
  }
}
