// The SSE pass-through: byte-exact relay whatever the chunking, counting and
// usage beside it, and its ends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <limits>
#include <random>

#include "proxy/roads/relay/streaming.hpp"
#include "proxy/tokenizers/estimate_counter.hpp"
#include "proxy/tokenizers/tiktoken_counter.hpp"

using proxy::roads::SsePassthrough;
using proxy::roads::StreamSummary;
namespace tk = proxy::tokenizers;

namespace {

// Counts one token per add() and remembers the pieces.
class RecordingCounter final : public tk::TokenCounter {
 public:
  // Empty text leaves no piece and no count. AnEventReadInPlaceCountsTheTextTheLibraryFinds leans
  // on this: its `found` side drops empty text too, so the two lists can be compared directly.
  void add(std::string_view text) override {
    if (text.empty()) return;
    pieces.emplace_back(text);
    total_ += per_piece;
  }
  std::int64_t total() const override { return total_; }
  // Clears the total but keeps the recorded pieces.
  void reset() override { total_ = 0; }
  bool estimated() const override { return true; }
  std::vector<std::string> pieces;
  // ReportedUsage raises this to 5, so that a total coming from the counter (one piece "hi" gives
  // 5) can be told apart from a provider's count such as 40 or 2.
  std::int64_t per_piece = 1;

 private:
  std::int64_t total_ = 0;
};

// What one run of drive() leaves behind. `relayed` keeps the chunk borders and `relayed_bytes` the
// plain sequence; `reported` is copied inside the callback and `summary` is read after the loop,
// so a test can check that the two agree. `reported` keeps its defaults if `callbacks` is 0.
struct Outcome {
  std::vector<std::string> relayed;
  std::string relayed_bytes;
  int callbacks = 0;
  proxy::roads::StreamSummary reported;  // what the callback received
  proxy::roads::StreamSummary summary;
};

// The relay loop of a handler, over a scripted upstream. With `held` each
// chunk is relayed from the loop's one buffer (relay_view), as a stream
// read where it holds its bytes; the next read overwrites it, so the
// pass-through must have read it by then.
Outcome drive(const std::vector<std::string>& chunks, tk::TokenCounter& counter, bool held = false) {
  // Declared before the pass-through because the callback writes to it through a reference.
  Outcome out;
  proxy::roads::SsePassthrough pass(counter, [&](const proxy::roads::StreamSummary& s) {
    ++out.callbacks;
    out.reported = s;
  });
  std::size_t k = 0;
  std::string buffer;
  // want_more() does more than answer: it reads the events of the chunk relayed before it, and it
  // is where [DONE] is noticed and the callback runs. It therefore has to come between a relay and
  // the next read. Once it returns false the remaining scripted chunks are left untouched and
  // upstream_ended() is not called.
  while (pass.want_more()) {
    // Overwrites the previous chunk in place, with the same length. A view kept past want_more()
    // would now read '#' characters, and the counts or the relayed bytes would come out different.
    // When `held` is false the buffer stays empty and this does nothing.
    buffer.assign(buffer.size(), '#');
    // The script has run out without a terminal event. The loop reports that and leaves by itself,
    // so this end does not depend on another want_more().
    if (k == chunks.size()) {
      pass.upstream_ended();
      break;
    }
    std::string bytes;
    if (held) {
      buffer = chunks[k++];
      // Copied at once, since the returned view may point into `buffer`, which the next round
      // overwrites.
      bytes = std::string(pass.relay_view(buffer));
    } else {
      bytes = pass.relay(chunks[k++]);
    }
    out.relayed.push_back(bytes);
    out.relayed_bytes += bytes;
  }
  out.summary = pass.summary();
  return out;
}

std::string chat_chunk(const std::string& content, const std::string& field = "content") {
  // The extra braces round index and delta make `choices` an array holding one object. With one
  // pair fewer the JSON library would build a plain object, which is not the shape of a chat
  // chunk.
  nlohmann::json ev = {{"id", "c1"}, {"object", "chat.completion.chunk"},
                       {"choices", {{{"index", 0}, {"delta", {{field, content}}}}}}};
  return "data: " + ev.dump() + "\n\n";
}

// Cuts `s` at the given offsets and returns one piece more than there are cuts. The offsets must
// ascend and stay within the string: a smaller one after a larger would wrap the unsigned length,
// and one past the end makes substr throw. For example, "abcdef" with {2, 5} gives "ab", "cde" and
// "f".
std::vector<std::string> split_at(const std::string& s, std::vector<std::size_t> cuts) {
  std::vector<std::string> out;
  std::size_t prev = 0;
  for (std::size_t c : cuts) {
    out.push_back(s.substr(prev, c - prev));
    prev = c;
  }
  out.push_back(s.substr(prev));
  return out;
}

}  // namespace

TEST(SsePassthrough, EventAcrossThreeChunksIsHandledOnceWhenItsBlankLineArrives) {
  RecordingCounter counter;
  const std::string event = chat_chunk("Hello");
  // The second cut falls between the two line feeds that close the event, so the last chunk is a
  // single line feed and the boundary itself is split.
  const auto chunks = split_at(event, {10, event.size() - 1});
  proxy::roads::SsePassthrough pass(counter);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    ASSERT_TRUE(pass.want_more());
    EXPECT_EQ(pass.relay(chunks[k]), chunks[k]);  // relayed before it is parsed
    // Holds even after the third chunk, which completes the event: relay() hands the bytes on, and
    // the reading waits for the next want_more().
    EXPECT_TRUE(counter.pieces.empty());
  }
  EXPECT_TRUE(pass.want_more());
  EXPECT_EQ(counter.pieces, std::vector<std::string>{"Hello"});
  // Chunks are counted, not events: one event in three pieces gives 3.
  EXPECT_EQ(pass.summary().chunks_seen, 3);
}

TEST(SsePassthrough, DoneInTheMiddleOfAChunkEndsTheRelayThere) {
  RecordingCounter counter;
  const std::string first = chat_chunk("a") + "data: [DONE]\n\n" + chat_chunk("not counted");
  // The second chunk carries an event on either side of [DONE]. Both are relayed, but only "a" is
  // counted, and the third chunk is not even read. With "x" from the first chunk that makes two
  // pieces and two tokens.
  const auto out = drive({chat_chunk("x"), first, chat_chunk("never relayed")}, counter);
  EXPECT_EQ(out.relayed.size(), 2u);
  EXPECT_EQ(out.relayed[1], first);  // chunks are relayed whole
  EXPECT_EQ(counter.pieces, (std::vector<std::string>{"x", "a"}));
  EXPECT_TRUE(out.summary.completed);
  EXPECT_FALSE(out.summary.incomplete);
  EXPECT_EQ(out.summary.output_tokens, 2);
  EXPECT_EQ(out.callbacks, 1);
}

TEST(SsePassthrough, EndsAndTheirSummaries) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool completed;
    std::int64_t chunks_seen;
    std::int64_t output_tokens;
  };
  // The values after the chunks are completed, chunks seen and output tokens. In the first row the
  // event "a" counts 1, but [DONE] lacks its blank line and is still pending when the upstream
  // ends, so the stream is incomplete after 2 chunks. In the last row the CR LF CR LF after the
  // first event is spread over three chunks and the one after [DONE] over two; the end is still
  // found, at the fourth chunk.
  const std::vector<Case> cases = {
      {"done without its blank line is not seen", {chat_chunk("a"), "data: [DONE]"}, false, 2, 1},
      {"no chunk at all", {}, false, 0, 0},
      {"empty chunks are relayed and seen", {"", chat_chunk("a"), "", "data: [DONE]\n\n"}, true, 4, 1},
      {"a last event without blank line is dropped", {chat_chunk("a") + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"}, false, 1, 1},
      {"comments and other fields are ignored", {": ping\n\nevent: x\nid: 3\nretry: 5\n" + chat_chunk("a") + "data: [DONE]\n\n"}, true, 1, 1},
      {"a data field must be at the line start in lower case", {" data: [DONE]\n\nDATA: [DONE]\n\n"}, false, 1, 0},
      {"payload white space is trimmed", {"data:\t[DONE] \r\n\n"}, true, 1, 0},
      {"invalid JSON lines are skipped", {"data: {oops\n\ndata: \n\ndata: \xff\xfe\n\n" + chat_chunk("a")}, false, 1, 1},
      {"each data line of an event counts by itself",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"}, false, 1, 2},
      // Events framed with CR LF are read too; the bytes are relayed as they came.
      {"CR LF framing", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata: [DONE]\r\n\r\n"}, true, 1, 1},
      {"CR LF framing split inside a boundary", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n", "\r", "\ndata: [DONE]\r\n\r", "\n"}, true, 4, 1},
  };
  for (const auto& c : cases) {
    RecordingCounter counter;
    const auto out = drive(c.chunks, counter);
    std::string all;
    // Expecting the whole input back works because no row has a chunk after the one that completes
    // its [DONE]. A row that did would need a shorter expectation, as the relay stops there.
    for (const auto& ch : c.chunks) all += ch;
    EXPECT_EQ(out.relayed_bytes, all) << c.name;
    EXPECT_EQ(out.summary.completed, c.completed) << c.name;
    // Exactly one of the two flags is set once a stream has ended, whichever way it ended.
    EXPECT_NE(out.summary.completed, out.summary.incomplete) << c.name;
    EXPECT_EQ(out.summary.chunks_seen, c.chunks_seen) << c.name;
    EXPECT_EQ(out.summary.output_tokens, c.output_tokens) << c.name;
    EXPECT_EQ(out.callbacks, 1) << c.name;
    EXPECT_EQ(out.reported.output_tokens, out.summary.output_tokens) << c.name;
  }
}

TEST(SsePassthrough, ReportedUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> events;  // data payloads
    // What the counter adds for a non-empty piece of text, used as the output when the provider
    // reports none.
    std::int64_t counted_per_piece;
    // No value means that no usable input count was reported, which differs from a reported count
    // of 0: null and true leave it empty, while -3 gives 0.
    std::optional<std::int64_t> input;
    std::int64_t output;
    std::int64_t cached;
    // Names the key behind the cached count, and is empty when no positive cached count was seen.
    std::optional<std::string> source;
  };
  const std::string text = R"({"choices":[{"delta":{"content":"hi"}}]})";
  // The two families of keys count the prompt differently. OpenAI's prompt_tokens already includes
  // the cached part, so 120 with 64 cached stays 120. Anthropic's input_tokens leaves the cache
  // out, so 50 + 100 written + 30 read gives 180. Where a later usage repeats 50 without the cache
  // parts, the 30 seen before is still added, giving 80. Fractions are cut off (12.7 gives 12, 3.9
  // gives 3), and a number beyond 64 bits is held at the largest value instead of wrapping.
  const std::vector<Case> cases = {
      {"openai final usage chunk",
       {text, R"({"choices":[],"usage":{"prompt_tokens":120,"completion_tokens":40,"prompt_tokens_details":{"cached_tokens":64}}})"},
       5, 120, 40, 64, "openai.cached_tokens"},
      {"the provider's output wins over the counter, also when smaller",
       {text, R"({"choices":[],"usage":{"prompt_tokens":12.7,"completion_tokens":2}})"}, 5, 12, 2, 0, std::nullopt},
      {"without a reported output the counter's total", {text, R"({"usage":{"prompt_tokens":8}})"}, 5, 8, 5, 0, std::nullopt},
      {"negative input counts as zero", {R"({"usage":{"prompt_tokens":-3}})"}, 1, 0, 0, 0, std::nullopt},
      {"prompt_tokens present as null hides input_tokens", {R"({"usage":{"prompt_tokens":null,"input_tokens":7}})"}, 1, std::nullopt, 0, 0, std::nullopt},
      {"a later report replaces the input", {R"({"usage":{"input_tokens":7}})", R"({"usage":{"input_tokens":5}})"}, 1, 5, 0, 0, std::nullopt},
      {"booleans are not counts", {R"({"usage":{"input_tokens":true,"output_tokens":true}})"}, 1, std::nullopt, 0, 0, std::nullopt},
      {"details without cached_tokens fall back to the anthropic key",
       {R"({"usage":{"prompt_tokens_details":{"audio_tokens":1},"cache_read_input_tokens":9}})"}, 1, std::nullopt, 0, 9, "anthropic.cache_read_input_tokens"},
      {"input_tokens_details when prompt details are empty",
       {R"({"usage":{"prompt_tokens_details":{},"input_tokens_details":{"cached_tokens":3.9}}})"}, 1, std::nullopt, 0, 3, "openai.cached_tokens"},
      {"the largest cached count stays; the source follows the last positive one",
       {R"({"usage":{"prompt_tokens_details":{"cached_tokens":30}}})", R"({"usage":{"cache_read_input_tokens":10}})"}, 1, std::nullopt, 0, 30, "anthropic.cache_read_input_tokens"},
      {"responses usage nested under response",
       {R"({"type":"response.completed","response":{"usage":{"input_tokens":11,"output_tokens":4,"input_tokens_details":{"cached_tokens":2}}}})"}, 1, 11, 4, 2, "openai.cached_tokens"},
      {"anthropic message_start: the prompt is input plus what the cache wrote and read",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":50,"cache_creation_input_tokens":100,"cache_read_input_tokens":30,"output_tokens":1},"content":[]}})",
        R"({"type":"message_delta","usage":{"output_tokens":17}})"},
       1, 180, 17, 30, "anthropic.cache_read_input_tokens"},
      {"a later usage repeating the input without the cache parts keeps them",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":50,"cache_read_input_tokens":30}}})",
        R"({"type":"message_delta","usage":{"input_tokens":50,"output_tokens":9}})"},
       1, 80, 9, 30, "anthropic.cache_read_input_tokens"},
      {"cache parts alone are no input count", {R"({"usage":{"cache_read_input_tokens":30}})"}, 1, std::nullopt, 0, 30,
       "anthropic.cache_read_input_tokens"},
      {"usage under the message of another event is not read",
       {R"({"type":"message","message":{"usage":{"input_tokens":50}}})"}, 1, std::nullopt, 0, 0, std::nullopt},
      {"a key given twice: the last one counts", {R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"prompt_tokens":7}})"},
       1, 7, 2, 0, std::nullopt},
      {"an escaped key", {R"({"usage":{"prompt_\u0074okens":9, "completion_tokens" : 1e1 }})"}, 1, 9, 10, 0, std::nullopt},
      {"a count of twenty digits", {R"({"usage":{"prompt_tokens":12345678901234567890}})"}, 1,
       std::numeric_limits<std::int64_t>::max(), 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    RecordingCounter counter;
    counter.per_piece = c.counted_per_piece;
    std::vector<std::string> chunks;
    for (const auto& e : c.events) chunks.push_back("data: " + e + "\n\n");
    // Every row ends with [DONE], so the usage has to survive until the terminal event and is not
    // read from the last event alone.
    chunks.push_back("data: [DONE]\n\n");
    const auto out = drive(chunks, counter);
    EXPECT_EQ(out.summary.input_tokens, c.input) << c.name;
    EXPECT_EQ(out.summary.output_tokens, c.output) << c.name;
    EXPECT_EQ(out.summary.cached_input_tokens, c.cached) << c.name;
    EXPECT_EQ(out.summary.cache_measurement_source, c.source) << c.name;
    // Only an output the provider did not report is the counter's estimate.
    bool output_reported = false;
    // Works out from the payloads themselves whether an output count was given, at the top level,
    // under `message` or under `response`. An absent wrapper is replaced by the event itself,
    // which merely looks at the same place again. is_number() is false for booleans, so the row
    // with output_tokens true still expects an estimate. The event type is not looked at; the row
    // whose message usage is ignored carries no output count, so it does not matter there.
    for (const auto& e : c.events) {
      // Const, so operator[] cannot add a key and needs one that exists. This is why each lookup
      // comes after a contains().
      const auto parsed = nlohmann::json::parse(e);
      for (const char* key : {"completion_tokens", "output_tokens"})
        for (const auto* usage : {&parsed, parsed.contains("message") ? &parsed["message"] : &parsed,
                                  parsed.contains("response") ? &parsed["response"] : &parsed})
          if (usage->contains("usage") && (*usage)["usage"].contains(key) && (*usage)["usage"][key].is_number())
            output_reported = true;
    }
    EXPECT_EQ(out.summary.output_estimated, !output_reported) << c.name;
  }
}

TEST(SsePassthrough, AnthropicStreamTakesItsReportedUsageAndEndsAtMessageStop) {
  tk::EstimateCounter counter;
  const std::vector<std::string> events = {
      R"({"type":"message_start","message":{"id":"m","content":[],"usage":{"input_tokens":25,"output_tokens":1}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello there, friend"}})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":300,"cache_read_input_tokens":17}})",
      R"({"type":"message_stop"})",
  };
  std::string body;
  // Each event is named x on its event line, so the kinds, message_stop included, can be
  // recognized only by the `type` inside the JSON.
  for (const auto& e : events) body += "event: x\ndata: " + e + "\n\n";
  body += chat_chunk("after the stop");
  const auto out = drive({body}, counter);
  EXPECT_TRUE(out.summary.completed);
  EXPECT_EQ(out.summary.output_tokens, 300);  // the provider's count, not the 5 counted
  EXPECT_FALSE(out.summary.output_estimated);
  EXPECT_EQ(out.summary.cached_input_tokens, 17);
  EXPECT_EQ(out.summary.cache_measurement_source, "anthropic.cache_read_input_tokens");
  EXPECT_EQ(out.summary.input_tokens, 25 + 17);  // the cache read reported later belongs to the prompt
  EXPECT_EQ(counter.total(), 5);  // 19 characters; nothing after the stop

  // Without usage the output is the estimate over the text and the tool's
  // input JSON.
  tk::EstimateCounter bare;
  const std::string quiet =
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello there, friend\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"path\\\": \\\"/a.py\\\"}\"}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  const auto estimated = drive({quiet}, bare);
  EXPECT_TRUE(estimated.summary.output_estimated);
  // 36 / 3.5 is 10.28, which gives 10. Rounding each piece down by itself would give 5 + 4 = 9.
  EXPECT_EQ(estimated.summary.output_tokens, 10);  // (19 + 17) characters / 3.5
  // No usage at all leaves the input unset; it is not estimated and not reported as 0.
  EXPECT_EQ(estimated.summary.input_tokens, std::nullopt);
}

TEST(SsePassthrough, TextExtraction) {
  // The rows fix the order of the rules. In a choice's delta, content comes before
  // reasoning_content, then reasoning, then the first tool call with arguments, and an empty or
  // null string passes to the next. A first choice that is an object without a delta, or with an
  // object as delta, settles the matter even if it yields nothing. When `choices` is empty, is not
  // a list, or holds a delta that is no object, the Anthropic delta, message.content and a string
  // `response` are tried.
  const struct {
    const char* event;
    const char* text;
  } cases[] = {
      {R"({"choices":[{"delta":{"content":"a","reasoning_content":"b"}}]})", "a"},
      {R"({"choices":[{"delta":{"content":"","reasoning_content":"think"}}]})", "think"},
      {R"({"choices":[{"delta":{"content":null,"reasoning_content":"","reasoning":"r"}}]})", "r"},
      {R"({"choices":[{"delta":{"content":""}}],"message":{"content":"no fall-through"}})", ""},
      {R"({"choices":[{"index":0}],"response":"no fall-through"})", ""},
      {R"({"choices":[],"message":{"content":"ollama chat"}})", "ollama chat"},
      {R"({"choices":[{"delta":"odd"}],"type":"content_block_delta","delta":{"text":"rule two"}})", "rule two"},
      {R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\""}})", R"({"a")"},
      {R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hmm"}})", "hmm"},
      {R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":"c2ln"}})", ""},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"p\":"}}]}}]})", R"({"p":)"},
      {R"({"choices":[{"delta":{"content":"x","tool_calls":[{"function":{"arguments":"y"}}]}}]})", "x"},
      {R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f"}},{"function":{"arguments":"z"}}]}}]})", "z"},
      {R"({"type":"content_block_delta"})", ""},
      {R"({"model":"llama","response":"generated"})", "generated"},
      {R"({"type":"response.created","response":{"id":"r"}})", ""},
      {R"({"choices":[{"delta":{"content":[{"type":"text","text":"x"}]}}]})", ""},
      {R"({"message":"not an object"})", ""},
      {R"({"choices":{"0":{}}, "message":{"content":"shape left to us"}})", "shape left to us"},
      {R"({})", ""},
  };
  // The parsed event is a temporary that lives until the comparison is done, so the returned text
  // may point into it.
  for (const auto& c : cases)
    EXPECT_EQ(proxy::roads::extract_text_from_sse_event(nlohmann::json::parse(c.event)), c.text) << c.event;
}

// An event is read where its payload holds it, or by the JSON library where
// that reading leaves it: either way the text counted is the one the library
// finds. A table of events of every kind, then the same events with bytes
// changed, dropped and added at random.
TEST(SsePassthrough, AnEventReadInPlaceCountsTheTextTheLibraryFinds) {
  // Many rows are broken only after the text, as with "n":012 or a missing bracket. The library
  // rejects such a payload as a whole, so a reader in place must check it to its last byte before
  // it counts anything: "num" or "unclosed" must not reach the counter. Other rows hold forms
  // where a shortcut could differ from the library, such as escaped or repeated keys, overlong
  // UTF-8 and deep nesting.
  const std::vector<std::string> events = {
      R"({"choices":[{"index":0,"delta":{"content":"Hello"}}]})",
      R"({"choices":[{"index":0,"delta":{"content":"line\nnext \"q\" \\ \/ \u00e9\u4e2d\t\b\f\r"}}]})",
      R"( { "choices" : [ { "delta" : { "content" : "spaced" } } ] } )",
      R"({"choices":[{"delta":{"cont\u0065nt":"escaped key"}}]})",
      R"({"choices":[{"delta":{"content":"first","content":"last"}}]})",
      R"({"choices":[{"delta":{"content":"\ud83d\ude42 pair"}}]})",
      R"({"choices":[{"delta":{"content":"Grüße, 你好 🙂"}}]})",
      R"({"choices":[{"delta":{"content":5}}]})",
      R"({"choices":[{"delta":{"content":"","reasoning_content":"thinking"}}]})",
      R"({"choices":[{"delta":{"content":null,"reasoning":"why"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f"}},{"function":{"arguments":"{\"a\":1}"}}]}}]})",
      R"({"choices":[],"usage":{"prompt_tokens":3}})",
      R"({"choices":{"delta":{"content":"not a list"}},"type":"content_block_delta","delta":{"text":"anthropic"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"x\":"}})",
      R"({"type":"content_block_d\u0065lta","delta":{"thinking":"escaped type"}})",
      R"({"message":{"content":"ollama"},"done":false})",
      R"({"response":"generate","done":false,"n":[1,-2,3.5e-3,0,-0,true,false,null,[],{}]})",
      R"({"choices":[{"delta":{"content":"deep"}}],"x":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
      R"(["not","an","object"])",
      R"("text")",
      R"({"choices":[{"delta":{"content":"trailing"}}]} x)",
      R"({"choices":[{"delta":{"content":"unclosed"}})",
      R"({"choices":[{"delta":{"content":"bad \x escape"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"raw\ttab\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"bad \xC3\x28 bytes\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"overlong \xC0\xAF\"}}]}",
      R"({"choices":[{"delta":{"content":"num"}}],"n":012})",
      R"({"choices":[{"delta":{"content":"num"}}],"n":1.})",
      R"({"choices":[{"delta":{"content":"num"}}],"n":-})",
      R"({"choices":[{"delta":{"content":"lit"}}],"n":tru})",
  };
  // The pieces counted when the payload goes through the whole pass-through as a data line.
  const auto counted = [](const std::string& payload) {
    RecordingCounter counter;
    drive({"data: " + payload + "\n\n", "data: [DONE]\n\n"}, counter);
    return counter.pieces;
  };
  // The expected pieces, found by parsing the payload with the library. With exceptions turned
  // off, invalid JSON comes back as a discarded value, which stands for no text at all.
  const auto found = [](const std::string& payload) {
    std::vector<std::string> pieces;
    const auto event = nlohmann::json::parse(payload, nullptr, false);
    if (event.is_discarded()) return pieces;
    const std::string_view text = proxy::roads::extract_text_from_sse_event(event);
    if (!text.empty()) pieces.emplace_back(text);
    return pieces;
  };
  for (const auto& e : events) EXPECT_EQ(counted(e), found(e)) << e;
  // A fixed seed makes a failure repeatable. Plain remainders are used instead of the standard
  // distributions, whose results may differ between library implementations.
  std::mt19937 rng(77);
  // No line feed: it would end the data line, not change the payload.
  const std::string bytes = "{}[]\":,\\ u0e-+.9x\t\r\xC3\xA9";
  for (int round = 0; round < 3000; ++round) {
    std::string e = events[rng() % events.size()];
    // One to three changes. The test for empty is needed because erasing can use up the payload,
    // and a remainder by size 0 is undefined.
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0 && !e.empty(); --k) {
      const std::size_t at = rng() % e.size();
      // Single bytes are drawn, so \xC3 or \xA9 usually lands alone and breaks the UTF-8. A lone
      // carriage return can be drawn too; between JSON tokens it is white space, so cutting the
      // data line at it would lose text that the library finds.
      const char b = bytes[rng() % bytes.size()];
      switch (rng() % 3) {
        case 0: e[at] = b; break;
        case 1: e.erase(at, 1); break;
        default: e.insert(at, 1, b);
      }
    }
    // A surrogate the library cannot read is mended first: not this test's.
    if (e.find("\\u") != std::string::npos || e.find('\xED') != std::string::npos) continue;
    ASSERT_EQ(counted(e), found(e)) << e;
  }
}

TEST(SsePassthrough, UnpairedSurrogatesAreReadAsTheReferenceTokenizerReadsThem) {
  RecordingCounter counter;
  const auto out = drive({"data: {\"choices\":[{\"delta\":{\"content\":\"a\\ud800b\"}}]}\n\n",
                          "data: {\"choices\":[{\"delta\":{\"content\":\"\\ud83d\xED\xB8\x80\"}}]}\n\n",
                          "data: {\"choices\":[{\"delta\":{\"content\":\"\\\\ud800\"}}]}\n\n"},
                         counter);
  EXPECT_EQ(counter.pieces, (std::vector<std::string>{"a\xEF\xBF\xBD" "b", "\xF0\x9F\x98\x80", "\\ud800"}));
  EXPECT_TRUE(out.summary.incomplete);
}

TEST(SsePassthrough, ErrorsAndEarlyStopsReportNothing) {
  RecordingCounter counter;
  int calls = 0;
  {
    proxy::roads::SsePassthrough pass(counter, [&](const proxy::roads::StreamSummary&) {
      ++calls;
      // The exception leaves through want_more(), not relay(). The stream must count as ended all
      // the same: the next want_more() returns false and does not run the callback again, so
      // `calls` stays 1.
      throw std::runtime_error("callback failed");
    });
    ASSERT_TRUE(pass.want_more());
    pass.relay("data: [DONE]\n\n");
    EXPECT_THROW(pass.want_more(), std::runtime_error);
    EXPECT_FALSE(pass.want_more());
  }
  EXPECT_EQ(calls, 1);
  {
    proxy::roads::SsePassthrough pass(counter, [&](const proxy::roads::StreamSummary&) { ++calls; });
    ASSERT_TRUE(pass.want_more());
    // No want_more() follows, so this event is relayed but not read. The destructor must not run
    // the callback either, or `calls` would become 2.
    pass.relay(chat_chunk("a"));
    // The consumer goes away: the pass-through is dropped without a report.
  }
  EXPECT_EQ(calls, 1);
  // The callback is optional, and ending without one must work. upstream_ended() alone settles the
  // summary as incomplete and makes want_more() return false.
  proxy::roads::SsePassthrough no_callback(counter);
  ASSERT_TRUE(no_callback.want_more());
  no_callback.upstream_ended();
  EXPECT_TRUE(no_callback.summary().incomplete);
  EXPECT_FALSE(no_callback.want_more());
}

// Fifty synthetic provider streams (OpenAI chat, Responses and Anthropic
// events, with and without usage, LF or CR LF framing) under random
// chunkings: the relayed bytes are the input, exactly one end is reported,
// and the summary does not depend on the chunking.
// Every other chunking is relayed from a buffer the loop holds and reuses.
TEST(SsePassthroughProperty, RelayIsByteExactAndTheSummaryIgnoresChunking) {
  std::mt19937 rng(20240517);
  // The words are pasted into JSON text as they stand. The quotes in the last one are already
  // escaped, while "\n" is a real line feed that cuts its data line in two; such an event has to
  // give the same result under any chunking too.
  const std::vector<std::string> words = {"Hello", " world", "，你好", " 🙂", " x += 1;", "\n", " don't", "<|endoftext|>", " ✓", "\\\"q\\\""};
  auto text = [&] {
    std::string s;
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) s += words[rng() % words.size()];
    return s;
  };
  std::vector<std::string> streams;
  for (int i = 0; i < 50; ++i) {
    // The remainders have different periods, so the traits mix. For example, i = 10 gives kind 1
    // (Responses) without usage, with LF framing and without a closing event. Seven values of i
    // lack the closing event: 3, 10, 17, 24, 31, 38 and 45.
    const int kind = i % 3;
    const bool usage = (i / 3) % 2 == 0;
    const bool crlf = (i / 6) % 2 == 0;
    const bool terminal = i % 7 != 3;
    std::vector<std::string> events;
    if (kind == 0) {
      for (int k = 0; k < 3 + i % 9; ++k)
        events.push_back("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text() + "\"}}]}");
      if (usage)
        events.push_back(R"(data: {"choices":[],"usage":{"prompt_tokens":)" + std::to_string(100 + i) +
                         R"(,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":)" + std::to_string(i) + "}}}");
      if (terminal) events.push_back("data: [DONE]");
    } else if (kind == 1) {
      events.push_back(R"(event: response.created)" "\n" R"(data: {"type":"response.created","response":{"id":"r"}})");
      for (int k = 0; k < 2 + i % 5; ++k)
        events.push_back("event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"" + text() + "\"}");
      events.push_back(std::string(R"(data: {"type":"response.completed","response":{"id":"r")") +
                       (usage ? R"(,"usage":{"input_tokens":9,"output_tokens":999,"input_tokens_details":{"cached_tokens":4}})" : "") + "}}");
      if (terminal) events.push_back("data: [DONE]");
    } else {
      events.push_back(R"(event: message_start)" "\n" R"(data: {"type":"message_start","message":{"content":[],"usage":{"input_tokens":5}}})");
      events.push_back(": keep-alive");
      for (int k = 0; k < 2 + i % 6; ++k)
        events.push_back("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" + text() + "\"}}");
      if (usage) events.push_back(R"(data: {"type":"message_delta","usage":{"output_tokens":2,"cache_read_input_tokens":6}})");
      if (terminal) events.push_back("event: message_stop\ndata: {\"type\":\"message_stop\"}");
    }
    std::string body;
    const std::string eol = crlf ? "\r\n" : "\n";
    for (auto e : events) {
      // The search goes on two characters further, past the line feed just written. From p + 1 it
      // would find that same line feed again and never finish.
      if (crlf)
        for (std::size_t p = e.find('\n'); p != std::string::npos; p = e.find('\n', p + 2)) e.replace(p, 1, "\r\n");
      body += e + eol + eol;
    }
    streams.push_back(body);
  }

  int completed = 0;
  for (std::size_t s = 0; s < streams.size(); ++s) {
    const std::string& body = streams[s];
    // The reference run gets the whole body as one chunk. Each run has a counter of its own,
    // because drive() does not reset the one it is given and totals would carry over.
    auto reference_counter = tk::make_counter_for_model("gpt-4o");
    const auto reference = drive({body}, *reference_counter);
    completed += reference.summary.completed;
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string> chunks;
      // A length of 0 adds an empty chunk without moving on, and a later draw gets past it. substr
      // shortens the last piece while `pos` may run beyond the end, which stops the loop. Cuts
      // fall on any byte, so they also split UTF-8 characters, CR LF pairs and field names.
      for (std::size_t pos = 0; pos < body.size();) {
        const std::size_t len = rng() % 4 == 0 ? rng() % 3 : rng() % 64;  // some empty and tiny chunks
        chunks.push_back(body.substr(pos, len));
        pos += len;
      }
      auto counter = tk::make_counter_for_model("gpt-4o");
      const auto out = drive(chunks, *counter, round % 2 == 1);
      ASSERT_EQ(out.relayed_bytes, body) << "stream " << s << " round " << round;
      EXPECT_NE(out.summary.completed, out.summary.incomplete);
      EXPECT_EQ(out.callbacks, 1);
      EXPECT_EQ(out.summary.completed, reference.summary.completed) << s;
      EXPECT_EQ(out.summary.output_tokens, reference.summary.output_tokens) << s;
      EXPECT_EQ(out.summary.input_tokens, reference.summary.input_tokens) << s;
      EXPECT_EQ(out.summary.cached_input_tokens, reference.summary.cached_input_tokens) << s;
      EXPECT_EQ(out.summary.cache_measurement_source, reference.summary.cache_measurement_source) << s;
      // Holds for completed streams too: the closing event's blank line is the end of the body,
      // and the cutting stops there, so no chunk is left over after the terminal event.
      EXPECT_EQ(out.summary.chunks_seen, static_cast<std::int64_t>(chunks.size()));
    }
  }
  // 43 of the 50 streams carry a closing event, which lies within both bounds. Changing the number
  // of streams or the rule for `terminal` means checking these bounds again.
  EXPECT_GT(completed, 30);  // the synthetic set holds both ends
  EXPECT_LT(completed, 50);
}
