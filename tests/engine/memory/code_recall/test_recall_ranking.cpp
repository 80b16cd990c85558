// How the block's code recall ranks scopes for a developer's question: the
// words a question and a scope are matched by, and the rank over a small
// project whose answers are spelled the way code spells them (inside
// identifiers, in docstrings, inflected otherwise than in the question).
#include "engine/memory/code_recall/recall_ranking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

using namespace engine::memory::code_recall;
namespace llm = engine::memory::llm;

namespace {

// Every text gets the same vector, so the cosine ties and the words decide;
// `table` gives chosen texts their own vector.
struct FlatEmbedder {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::map<std::string, std::vector<double>>> table =
      std::make_shared<std::map<std::string, std::vector<double>>>();
  llm::EmbedFn fn() const {
    return {.one = [calls = calls, table = table](const std::string& text) {
      ++*calls;
      const auto it = table->find(text);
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

TEST(RecallWords, AQuestionsNeighbouringWordsAreAlsoJoined) {
  const std::vector<std::string> words = question_words("Is the file's name safe? load_config");
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 8),
            (std::vector<std::string>{"is", "the", "file", "name", "safe", "load", "config", "load_config"}))
      << "a possessive's s is no word";
  const std::set<std::string> joined(words.begin() + 8, words.end());
  EXPECT_EQ(joined, (std::set<std::string>{"isth", "thefil", "filenam", "namesaf"}))
      << "only plain words are joined, stemmed as code's filename is";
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
      EXPECT_NE(index->search_hybrid(c.question, query_symbols(c.question), 1, 0.5, 0.5)[0]->name, c.answer)
          << c.question;
    }
  }
}

TEST(RankForQuestion, CosineDecidesBetweenEqualWordsAndTiesKeepTheIndexOrder) {
  FlatEmbedder e;
  auto index = std::make_shared<CodeChunkIndex>(e.fn());
  index->add("first", "def first():\n    return shared");
  index->add("second", "def second():\n    return shared");
  index->add("third", "def third():\n    return other");
  EXPECT_EQ(names(rank_for_question(*index, "shared", 3)), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(names(rank_for_question(*index, "", 2)), (std::vector<std::string>{"first", "second"}))
      << "no words: the cosine alone";

  FlatEmbedder near;
  (*near.table)["shared"] = {0.0, 1.0, 0.0};
  (*near.table)["def second():\n    return shared"] = {0.0, 1.0, 0.0};
  auto meaning = std::make_shared<CodeChunkIndex>(near.fn());
  for (const auto& c : *index->chunks()) meaning->add(c->name, c->body);
  EXPECT_EQ(names(rank_for_question(*meaning, "shared", 2)), (std::vector<std::string>{"second", "first"}));

  const int before = *e.calls;
  EXPECT_TRUE(rank_for_question(*index, "shared", 0).empty());
  EXPECT_TRUE(rank_for_question(CodeChunkIndex(e.fn()), "shared", 5).empty());
  EXPECT_EQ(*e.calls, before + 2) << "the question is embedded once, also for an empty index";
  EXPECT_THROW(rank_for_question(CodeChunkIndex({}), "shared", 5), std::logic_error);
}

TEST(RankForQuestion, AReplacedScopeIsMatchedByItsNewWords) {
  FlatEmbedder e;
  auto index = std::make_shared<CodeChunkIndex>(e.fn());
  index->add("g", "def g():\n    return gamma");
  index->add("f", "def f():\n    return alpha");
  EXPECT_EQ(names(rank_for_question(*index, "alpha", 1)), (std::vector<std::string>{"f"}));
  index->add("f", "def f():\n    return beta + 1");
  EXPECT_EQ(names(rank_for_question(*index, "beta", 1)), (std::vector<std::string>{"f"}));
  EXPECT_EQ(names(rank_for_question(*index, "alpha", 1)), (std::vector<std::string>{"g"}))
      << "the old body's words left with it";
}
