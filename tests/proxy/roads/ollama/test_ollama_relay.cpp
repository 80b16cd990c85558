// The Ollama relays' pieces that work on bytes alone: the NDJSON line reader
// beside the stream, the totals of a whole answer and the input estimate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proxy/roads/ollama/ollama.hpp"
#include "proxy/roads/ollama/ollama_relay.hpp"

namespace {

using proxy::roads::OllamaLineReader;
using proxy::tokenizers::EstimateCounter;
using Json = nlohmann::ordered_json;

struct ChunkCase {
  const char* name;
  std::string chunk;
  bool chat;
  std::int64_t chars_counted;  // characters added to the counter
  std::int64_t output_tokens;  // after the chunk and the end of the stream
  std::int64_t input_tokens = 0;  // likewise
};

TEST(OllamaChunkExamination, TableOfChunks) {
  const std::vector<ChunkCase> cases = {
      {"several lines, final eval_count wins over the estimate",
       "{\"message\":{\"content\":\"Hello\"},\"done\":false}\n{\"message\":{\"content\":\" world\"},\"done\":false}\n"
       "{\"message\":{\"content\":\"\"},\"done\":true,\"eval_count\":42}\n",
       true, 11, 42},
      {"the final line's prompt_eval_count is the input",
       "{\"message\":{\"content\":\"Hi\"},\"done\":false}\n"
       "{\"message\":{\"content\":\"\"},\"done\":true,\"prompt_eval_count\":26,\"eval_count\":4}\n",
       true, 2, 4, 26},
      {"prompt_eval_count without eval_count", "{\"response\":\"\",\"done\":true,\"prompt_eval_count\":8}\n", false, 0, 0, 8},
      {"prompt_eval_count null keeps 0", "{\"done\":true,\"prompt_eval_count\":null,\"eval_count\":3}\n", true, 0, 3, 0},
      {"done false ignores prompt_eval_count", "{\"done\":false,\"prompt_eval_count\":5}\n", true, 0, 0, 0},
      {"generate shape reads response", "{\"response\":\"abc\"}\n{\"response\":\"de\",\"done\":true,\"eval_count\":7}\n",
       false, 5, 7},
      {"done without eval_count keeps 0", "{\"response\":\"abcdefg\",\"done\":true}\n", false, 7, 0},
      {"eval_count null keeps 0", "{\"response\":\"x\",\"done\":true,\"eval_count\":null}\n", false, 1, 0},
      {"eval_count as float truncates", "{\"done\":true,\"eval_count\":9.9}\n", true, 0, 9},
      {"eval_count as digit string", "{\"done\":1,\"eval_count\":\" 12 \"}\n", true, 0, 12},
      {"eval_count true is 1", "{\"done\":\"yes\",\"eval_count\":true}\n", true, 0, 1},
      {"done false ignores eval_count", "{\"done\":false,\"eval_count\":5}\n", true, 0, 0},
      {"message null counts nothing", "{\"message\":null}\n{\"message\":{}}\n{\"message\":{\"content\":null}}\n", true, 0,
       0},
      {"malformed line stops the chunk", "{\"response\":\"ab\"}\n{broken\n{\"response\":\"cd\"}\n", false, 2, 0},
      {"an unfinished last line still fails at the end", "{\"response\":\"ab", false, 0, 0},
      {"a final line without its LF is read at the end", "{\"response\":\"ab\",\"done\":true,\"eval_count\":5}", false, 2,
       5},
      {"message not an object stops", "{\"message\":\"text\"}\n{\"message\":{\"content\":\"z\"}}\n", true, 0, 0},
      {"a JSON value that is not an object stops", "[1]\n{\"response\":\"q\"}\n", false, 0, 0},
      {"CR and unicode line separators split lines", "{\"response\":\"a\"}\r{\"response\":\"b\"}\xE2\x80\xA8{\"response\":\"c\"}",
       false, 3, 0},
      {"invalid bytes are dropped before parsing", "{\"response\":\"a\xFF" "b\"}\n", false, 2, 0},
      {"blank lines are skipped", "\n  \n{\"response\":\"abc\"}\n\n", false, 3, 0},
      {"non-text content stops", "{\"response\":5}\n{\"response\":\"late\"}\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EstimateCounter counter, expected;
    expected.add(std::string(static_cast<std::size_t>(c.chars_counted), 'x'));
    OllamaLineReader reader(c.chat, counter);
    reader.feed(c.chunk);
    reader.finish();
    EXPECT_EQ(counter.total(), expected.total());
    EXPECT_EQ(reader.output_tokens(), c.output_tokens);
    EXPECT_EQ(reader.input_tokens(), c.input_tokens);
  }
}

TEST(OllamaChunkExamination, CountsCharactersNotBytes) {
  EstimateCounter counter;
  OllamaLineReader reader(false, counter);
  // Seven characters of two bytes each: 14 bytes, 7 characters, 2 tokens.
  reader.feed("{\"response\":\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"}\n");
  EXPECT_EQ(counter.total(), 2);
}

TEST(OllamaChunkExamination, LaterDoneLineOverwrites) {
  EstimateCounter counter;
  OllamaLineReader reader(true, counter);
  reader.feed("{\"done\":true,\"prompt_eval_count\":2,\"eval_count\":3}\n");
  reader.feed("{\"done\":true,\"prompt_eval_count\":7,\"eval_count\":8}\n");
  EXPECT_EQ(reader.output_tokens(), 8);
  EXPECT_EQ(reader.input_tokens(), 7);
}

// The network cuts a stream wherever it likes: the counts and the text
// counted must not depend on where.
TEST(OllamaChunkExamination, StreamSplitAtEveryByteReadsTheSameCounts) {
  // Seven characters of text (one of them two bytes: losing it or any line
  // drops the estimate below 2), then the final line.
  const std::string head = "{\"message\":{\"content\":\"a\xC3\xA9\"},\"done\":false}\n"
                           "{\"message\":{\"content\":\"cdefg\"},\"done\":false}\n";
  const std::string final_line = "{\"message\":{\"content\":\"\"},\"done\":true,\"prompt_eval_count\":12,\"eval_count\":34}";
  for (const std::string& stream : {head + final_line + "\n", head + final_line, head + final_line + "\r\n"}) {
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "cut at byte " << cut << " of " << stream.size());
      EstimateCounter counter;
      OllamaLineReader reader(true, counter);
      reader.feed(stream.substr(0, cut));
      reader.feed(stream.substr(cut));
      reader.finish();
      EXPECT_EQ(reader.output_tokens(), 34);
      EXPECT_EQ(reader.input_tokens(), 12);
      EXPECT_EQ(counter.total(), 2);
    }
  }
  // One byte per chunk.
  EstimateCounter counter;
  OllamaLineReader reader(true, counter);
  const std::string stream = head + final_line + "\n";
  for (char byte : stream) reader.feed(std::string_view(&byte, 1));
  EXPECT_EQ(reader.output_tokens(), 34);
  EXPECT_EQ(reader.input_tokens(), 12);
}

TEST(OllamaChunkExamination, OverlongLineIsDroppedAndTheNextLineRead) {
  const std::string final_line = "{\"response\":\"abcdefg\",\"done\":true,\"eval_count\":9}\n";
  const std::string overlong(OllamaLineReader::kMaxCarriedLine + 1, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"over-long tail of a chunk", {"{\"response\":\"a\"}\n" + overlong, "yy\n" + final_line}},
      {"carried line grows past the cap", {"{\"response\":\"", overlong, "\"}\n" + final_line}},
      {"over-long line in one chunk without LF", {overlong, "zz", "\n", final_line}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EstimateCounter counter;
    OllamaLineReader reader(false, counter);
    for (const auto& chunk : c.chunks) reader.feed(chunk);
    reader.finish();
    EXPECT_EQ(reader.output_tokens(), 9);
    EXPECT_EQ(counter.total(), 2);  // "abcdefg" (and the first case's "a"), none of the x
  }
}

TEST(OllamaTotals, LastLineWithTotalsWins) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::int64_t> prompt, eval;
  };
  const std::vector<Case> cases = {
      {"single document", R"({"model":"m","prompt_eval_count":12,"eval_count":30,"done":true})", 12, 30},
      {"ndjson, last line carries them", "{\"response\":\"a\"}\n{\"done\":true,\"prompt_eval_count\":5,\"eval_count\":6}\n\n",
       5, 6},
      {"later line without totals is passed over", "{\"prompt_eval_count\":1,\"eval_count\":2}\n{\"response\":\"x\"}\n", 1, 2},
      {"only one total", "{\"eval_count\":9}", std::nullopt, 9},
      {"non-number total gives none", "{\"prompt_eval_count\":\"7\",\"eval_count\":3}", std::nullopt, 3},
      {"garbage and arrays skipped", "{\"eval_count\":4}\r\nnot json\r\n[1,2]", std::nullopt, 4},
      {"empty body", "", std::nullopt, std::nullopt},
      {"no totals at all", "{\"response\":\"x\"}", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [prompt, eval] = proxy::roads::parse_ollama_ndjson_totals(c.body);
    EXPECT_EQ(prompt, c.prompt);
    EXPECT_EQ(eval, c.eval);
  }
}

TEST(OllamaInputEstimate, ChatAndGenerateShapes) {
  EstimateCounter counter;
  counter.add("leftover");  // the running total is neither read nor changed
  const auto chat = Json::parse(R"({"model":"m","messages":[{"role":"system","content":"1234567"},
      {"role":"user","content":[{"type":"text"}]},{"role":"user","content":"abcdefg"}],"stream":true})");
  EXPECT_EQ(proxy::roads::estimate_ollama_input_tokens(chat, counter), 4);
  const auto generate = Json::parse(R"({"prompt":"abc","model":"m","system":"defg","stream":false})");
  EXPECT_EQ(proxy::roads::estimate_ollama_input_tokens(generate, counter), 2);  // "defg\nabc": 8 characters
  EXPECT_EQ(proxy::roads::estimate_ollama_input_tokens(Json::parse(R"({"prompt":"","model":"m"})"), counter), 0);
  EXPECT_EQ(counter.total(), 2);
}

}  // namespace
