#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/json_splice.hpp"
#include "common/json_text.hpp"

using nlohmann::ordered_json;

namespace {

using Edit = std::function<void(ordered_json&)>;

struct Spliced {
  std::optional<std::string> text;
  ordered_json target;
};

Spliced splice(const std::string& text, const Edit& edit) {
  const ordered_json source = common::parse_json(text);
  ordered_json target = source;
  edit(target);
  auto lookup = [&source](std::string_view key) -> const ordered_json* {
    const auto it = source.find(std::string(key));
    return it == source.end() ? nullptr : &*it;
  };
  return {common::splice_json_object(text, target, lookup, common::json_style::compact), std::move(target)};
}

// The same value, whatever the order of members.
void expect_same_value(const std::string& text, const ordered_json& target) {
  EXPECT_EQ(common::parse_json_sorted(text), common::parse_json_sorted(common::dumps(target))) << text;
}

ordered_json message(const std::string& role, const std::string& content) {
  return ordered_json{{"role", role}, {"content", content}};
}

const std::string kBlock = "<!-- ty:abc -->\nPROJECT STATE \"quoted\" \\ path\n<!-- /ty -->";

struct Case {
  const char* name;
  std::string text;
  Edit edit;
  // Bytes of the client's text that must come through unchanged.
  std::vector<std::string> kept;
};

}  // namespace

// Every kind of change a road makes to a body, on bodies laid out every way
// a client writes them: the spliced text parses to the changed value, keeps
// the client's bytes where nothing changed, and is the same twice.
namespace {

// A body of `n` members "k0": 0, "k1": 1, ... (and `extra` after them).
std::string many_members(int n, const std::string& extra = "") {
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
  return text + extra + "}";
}

}  // namespace

TEST(JsonSplice, SplicedTextParsesToTheTargetAndKeepsUnchangedBytes) {
  const std::string escapes = R"({"model":"gpt-4o","messages":[{"role":"user","content":"tab\t quote\" back\\ \/ \u00e9 \ud83d\ude00 caf\u00e9 é"}],"temperature":1.50})";
  const Case cases[] = {
      {"block message placed first",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"stream":true})",
       [](ordered_json& b) { b["messages"].insert(b["messages"].begin(), message("system", kBlock)); },
       {R"({"role":"user","content":"hi"}])", R"("stream":true})"}},
      {"block prefixed to the system message",
       R"({"messages":[{"role":"system","content":"Be terse."},{"role":"user","content":"hi"}],"model":"m"})",
       [](ordered_json& b) { b["messages"][0]["content"] = kBlock + "\n\nBe terse."; },
       {R"(,{"role":"user","content":"hi"}],"model":"m"})"}},
      {"blanks of every kind and key order kept",
       " {\n\t\"temperature\" : 0.5 ,\r\n \"messages\" : [ {\"content\": \"a\" , \"role\":\"user\"} ,\n {\"role\":\"assistant\",\"content\":\"b\"} ] ,\"model\":\"m\" }\n",
       [](ordered_json& b) { b["messages"].insert(b["messages"].begin(), message("system", kBlock)); },
       {" {\n\t\"temperature\" : 0.5 ,\r\n \"messages\" : [ ", "{\"content\": \"a\" , \"role\":\"user\"} ,\n {",
        "] ,\"model\":\"m\" }\n"}},
      {"escapes and unicode in unchanged text", escapes,
       [](ordered_json& b) { b["messages"].push_back(message("user", "next é")); },
       {R"("tab\t quote\" back\\ \/ \u00e9 \ud83d\ude00 caf\u00e9 é"})", R"("temperature":1.50})"}},
      {"nested content parts, one part changed",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"one"},{"type":"image_url","image_url":{"url":"data:x"}}]},{"role":"user","content":"two"}]})",
       [](ordered_json& b) { b["messages"][0]["content"][0]["text"] = kBlock + "one"; },
       {R"(,{"role":"user","content":"two"}]})"}},
      {"an older block replaced in the middle",
       R"({"messages":[{"role":"user","content":"a"},{"role":"system","content":"<!-- ty:old -->x<!-- /ty -->"},{"role":"user","content":"b"}]})",
       [](ordered_json& b) { b["messages"][1]["content"] = kBlock; },
       {R"({"messages":[{"role":"user","content":"a"},)", R"(,{"role":"user","content":"b"}]})"}},
      {"elements removed in the middle", R"({"messages":[1, 2 ,3, 4]})",
       [](ordered_json& b) { b["messages"].erase(1); b["messages"].erase(1); }, {"[1, ", "4]}"}},
      {"last elements removed", R"({"messages":[1,2,3]})",
       [](ordered_json& b) { b["messages"] = ordered_json::array({1}); }, {"[1"}},
      {"first elements removed", R"({"messages":[1,2,3]})",
       [](ordered_json& b) { b["messages"] = ordered_json::array({3}); }, {"3]}"}},
      // The same with the client's own spacing, which a rewrite would not keep.
      {"last elements removed, spaced", R"({"messages": [1 , 2, 3]})",
       [](ordered_json& b) { b["messages"] = ordered_json::array({1}); }, {R"({"messages": [1)"}},
      {"first elements removed, spaced", R"({"messages":[1, 2,  3 ]})",
       [](ordered_json& b) { b["messages"] = ordered_json::array({3}); }, {"3 ]}"}},
      {"element added at the end, spaced", R"({"messages": [ {"a": 1}]})",
       [](ordered_json& b) { b["messages"].push_back(2); }, {R"({"messages": [ {"a": 1})"}},
      {"member added after the client's, spaced", R"({ "messages": [] })",
       [](ordered_json& b) { b["model"] = "m"; }, {R"({ "messages": [])"}},
      {"every element removed", R"({"messages":[1,2], "x":0})",
       [](ordered_json& b) { b["messages"] = ordered_json::array(); }, {R"(, "x":0})"}},
      {"element added to an empty array", R"({"messages":[ ], "x":0})",
       [](ordered_json& b) { b["messages"].push_back(message("system", kBlock)); }, {R"(, "x":0})"}},
      {"element added at the end", R"({"messages":[{"a":1}]})",
       [](ordered_json& b) { b["messages"].push_back(2); }, {R"({"messages":[{"a":1})"}},
      {"member removed first, middle and last",
       R"({"stream":false, "model":"m" ,"quillmere_rung2":{"x":1},"n":1, "tail":[1]})",
       [](ordered_json& b) { b.erase("stream"); b.erase("quillmere_rung2"); b.erase("tail"); },
       {R"("model":"m" ,)", R"("n":1)"}},
      {"every member removed", R"({ "a":1,"b":2 })", [](ordered_json& b) { b = ordered_json::object(); }, {"{ ", " }"}},
      {"members added to an empty object", "{ }",
       [](ordered_json& b) { b["model"] = ""; b["stream"] = true; }, {}},
      {"member added after the client's", R"({"messages":[]})", [](ordered_json& b) { b["model"] = "m"; },
       {R"({"messages":[])"}},
      {"value of another kind written anew", R"({"model":7,"messages":"x"})",
       [](ordered_json& b) { b["model"] = "7"; b["messages"] = ordered_json::array(); }, {}},
      {"numbers in every form kept", R"({"a":1.0,"b":1e5,"c":-0,"d":123456789012345678901234567890,"m":[0.10]})",
       [](ordered_json& b) { b["m"].push_back(1); },
       {R"("a":1.0,"b":1e5,"c":-0,"d":123456789012345678901234567890,"m":[0.10)"}},
      {"target in another key order, same members", R"({"messages":[1],"model":"m","stream":true})",
       [](ordered_json& b) {
         ordered_json reordered;
         reordered["model"] = b["model"];
         reordered["messages"] = b["messages"];
         reordered["stream"] = true;
         b = reordered;
       },
       {R"({"messages":[1],"model":"m","stream":true})"}},
      {"a body of many members", many_members(40),
       [](ordered_json& b) { b.erase("k3"); b["k7"] = "seven"; b["z"] = 1; },
       {R"("k2": 2, "k4": 4)", R"("k7": "seven", "k8": 8)", R"("k39": 39,"z":1})"}},
      {"nothing changed, the marker already present",
       R"({"messages":[{"role":"system","content":"<!-- ty:abc -->\nx\n<!-- /ty -->"}], "model" : "m"})",
       [](ordered_json&) {},
       {R"({"messages":[{"role":"system","content":"<!-- ty:abc -->\nx\n<!-- /ty -->"}], "model" : "m"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Spliced first = splice(c.text, c.edit);
    ASSERT_TRUE(first.text.has_value());
    expect_same_value(*first.text, first.target);
    for (const std::string& kept : c.kept) EXPECT_NE(first.text->find(kept), std::string::npos) << kept << "\n" << *first.text;
    EXPECT_EQ(splice(c.text, c.edit).text, first.text);
  }
}

// Texts whose bytes could be read otherwise than the parsed value by some
// reader, or that the scan does not take apart: the caller writes the body
// anew.
TEST(JsonSplice, UncertainTextsAreLeftToTheRewrite) {
  const Edit add_member = [](ordered_json& b) { b["added"] = 1; };
  const std::pair<const char*, std::string> cases[] = {
      {"a key twice at the top", R"({"a":1,"a":2})"},
      {"a key twice inside a message", R"({"messages":[{"role":"user","role":"system","content":"x"}]})"},
      {"an escaped key", R"({"mod\u0065l":"m"})"},
      {"a key twice among many", many_members(40, R"(, "k12": 0)")},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(splice(text, add_member).text.has_value());
  }
  const ordered_json source = common::parse_json(R"({"a":1})");
  auto lookup = [&](std::string_view) { return &source["a"]; };
  EXPECT_FALSE(common::splice_json_object("\xEF\xBB\xBF{\"a\":1}", source, lookup, common::json_style::compact));
  EXPECT_FALSE(common::splice_json_object(R"({"a":1})", ordered_json::array(), lookup, common::json_style::compact));
  EXPECT_FALSE(common::splice_json_object(R"({"a":1})", source, lookup, common::json_style::indent2));
  auto nothing = [](std::string_view) -> const ordered_json* { return nullptr; };
  EXPECT_FALSE(common::splice_json_object(R"({"a":1})", source, nothing, common::json_style::compact));
}

// The byte-level edges of the scan and of the array comparison, each with
// the exact text the splice must give: backslashes before a quote (an even
// run ends the string, an odd one escapes the quote), arrays whose equal
// head and tail would overlap, and an object followed by other bytes, which
// no splice can stand for.
TEST(JsonSplice, EdgesOfTheTextAreSplicedByteForByte) {
  struct Edge {
    const char* name;
    std::string text;
    Edit edit;
    std::optional<std::string> spliced;  // nullopt: left to the rewrite
    std::string object = {};             // the object the text holds, when more follows it
  };
  const auto set_b = [](ordered_json& b) { b["b"] = 2; };
  const Edge cases[] = {
      {"a string ending in an escaped backslash", R"({"a":"x\\","b":1})", set_b, R"({"a":"x\\","b":2})"},
      {"two escaped backslashes before the quote", R"({"a":"\\\\","b":1})", set_b, R"({"a":"\\\\","b":2})"},
      {"an escaped quote after an escaped backslash", R"({"a":"\\\"","b":1})", set_b, R"({"a":"\\\"","b":2})"},
      {"an escaped backslash ending a string in an array", R"({"m":["q\\", "r"],"b":1})", set_b,
       R"({"m":["q\\", "r"],"b":2})"},
      {"an escaped backslash ending a value that changes", R"({"a":"x\\" ,"b":1})",
       [](ordered_json& b) { b["a"] = "y"; }, R"({"a":"y" ,"b":1})"},
      {"an array's equal head and tail would overlap: one of two equal removed", R"({"m":[1, 1],"b":1})",
       [](ordered_json& b) { b["m"] = ordered_json::array({1}); }, R"({"m":[1],"b":1})"},
      {"one equal element added to one", R"({"m":[1],"b":1})",
       [](ordered_json& b) { b["m"] = ordered_json::array({1, 1}); }, R"({"m":[1,1],"b":1})"},
      {"one of three equal removed", R"({"m":[7,7,7]})", [](ordered_json& b) { b["m"].erase(0); },
       R"({"m":[7,7]})"},
      {"an equal element added among equals", R"({"m":[{"a":1},{"a":1}]})",
       [](ordered_json& b) { b["m"].push_back(ordered_json{{"a", 1}}); }, R"({"m":[{"a":1},{"a":1},{"a":1}]})"},
      {"blanks after the object stay", "{\"b\":1} \n", set_b, "{\"b\":2} \n"},
      {"a second object after the first", R"({"b":1}{"c":3})", set_b, std::nullopt, R"({"b":1})"},
      {"a byte after the object", R"({"b":1}x)", set_b, std::nullopt, R"({"b":1})"},
      {"a comma after the object", "{\"b\":1},", set_b, std::nullopt, R"({"b":1})"},
  };
  for (const Edge& c : cases) {
    SCOPED_TRACE(c.name);
    // The source is what a reader makes of the object itself.
    const std::string object = c.object.empty() ? c.text : c.object;
    const ordered_json source = common::parse_json(object);
    ordered_json target = source;
    c.edit(target);
    auto lookup = [&source](std::string_view key) -> const ordered_json* {
      const auto it = source.find(std::string(key));
      return it == source.end() ? nullptr : &*it;
    };
    EXPECT_EQ(common::splice_json_object(c.text, target, lookup, common::json_style::compact), c.spliced);
  }
}

// A road that knows how it changed an array (elements inserted or replaced,
// one after another) tells the splice instead of having it compare: the
// client's text then need not be parsed into a second tree. Written
// compactly by the client, the spliced text is the rewrite's byte for byte;
// written any other way, the kept elements keep their bytes.
TEST(JsonSplice, KnownArrayEditsKeepTheRestAndWriteTheChangedElements) {
  struct Step {
    bool insert;
    std::size_t index;
    bool appended = false;  // an insert at the end, told as an element appended
  };
  struct EditCase {
    const char* name;
    std::string text;
    std::vector<Step> steps;
    std::string kept = {};
  };
  const std::string three = R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"},{"role":"assistant","content":"a"}],"n":1})";
  const EditCase cases[] = {
      {"nothing changed", three, {}},
      {"inserted first", three, {{true, 0}}},
      {"first replaced", three, {{false, 0}}},
      {"inserted before the last", three, {{true, 2}}},
      {"inserted at the end", three, {{true, 3}}},
      {"a middle one replaced", three, {{false, 1}}},
      {"inserted first, then the last replaced", three, {{true, 0}, {false, 3}}},
      {"the last replaced, then inserted first", three, {{false, 2}, {true, 0}}},
      {"two inserted side by side", three, {{true, 1}, {true, 2}}},
      {"inserted first, then the one right after it replaced", three, {{true, 0}, {false, 1}}},
      {"first replaced, then the next one", three, {{false, 0}, {false, 1}}},
      {"a middle one replaced, then the last", three, {{false, 1}, {false, 2}}},
      {"inserted into an empty list", R"({"messages":[]})", {{true, 0}}},
      {"spaced text, inserted first",
       "{ \"messages\" : [ {\"role\" : \"user\", \"content\" : \"u\"} ,\n {\"role\":\"user\",\"content\":\"v\"} ] }",
       {{true, 0}}, "{\"role\" : \"user\", \"content\" : \"u\"} ,\n {\"role\":\"user\",\"content\":\"v\"} ] }"},
      {"spaced text, first replaced",
       "{ \"messages\" : [ {\"role\" : \"system\"} ,\n {\"role\":\"user\",\"content\":\"v\"} ] }", {{false, 0}},
       " ,\n {\"role\":\"user\",\"content\":\"v\"} ] }"},
      {"spaced text, inserted first and one appended",
       "{ \"messages\" : [ {\"role\" : \"user\", \"content\" : \"u\"} ,\n {\"role\":\"user\",\"content\":\"v\"} ] }",
       {{true, 0}, {true, 3, true}}, "{\"role\" : \"user\", \"content\" : \"u\"} ,\n {\"role\":\"user\",\"content\":\"v\"},"},
      {"a middle one replaced, then one appended", three, {{false, 1}, {true, 3, true}},
       R"({"role":"assistant","content":"a"},{"role":"system")"},
      {"one appended to an empty list", R"({"messages":[]})", {{true, 0, true}}},
      {"the last replaced, then one appended", three, {{false, 2}, {true, 3, true}}},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json target = common::parse_json(c.text);
    common::JsonArrayEdit edit{"messages"};
    for (const Step& step : c.steps) {
      ordered_json& list = target["messages"];
      const ordered_json placed = message("system", kBlock + " " + std::to_string(step.index));
      if (step.insert) {
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(step.index), placed);
        if (step.appended) edit.append();
        else edit.insert(step.index);
      } else {
        list[step.index] = placed;
        edit.replace(step.index);
      }
    }
    // The source has no "messages" to give: the edit alone tells.
    const ordered_json others = [&] {
      ordered_json o = common::parse_json(c.text);
      o.erase("messages");
      return o;
    }();
    auto lookup = [&](std::string_view key) -> const ordered_json* {
      const auto it = others.find(std::string(key));
      return it == others.end() ? nullptr : &*it;
    };
    const auto spliced =
        common::splice_json_object(c.text, target, lookup, common::json_style::compact, std::span(&edit, 1));
    ASSERT_TRUE(spliced.has_value());
    expect_same_value(*spliced, target);
    if (c.kept.empty()) EXPECT_EQ(*spliced, common::dumps(target, common::json_style::compact));
    else EXPECT_NE(spliced->find(c.kept), std::string::npos) << *spliced;
  }
}

// Every sequence of two or three steps (an element inserted or replaced,
// anywhere, also right before, inside or right after the stretch changed so
// far): the edit's stretch holds every element that is not the array's own,
// and the elements outside it are the array's own, in order.
TEST(JsonSplice, AnArrayEditCoversEveryElementItsStepsChanged) {
  constexpr int kOwn = 4;
  struct Step {
    bool insert;
    std::size_t index;
  };
  std::vector<std::vector<Step>> sequences;
  const std::function<void(std::vector<Step>&, std::size_t)> extend = [&](std::vector<Step>& steps, std::size_t size) {
    if (steps.size() >= 2) sequences.push_back(steps);
    if (steps.size() == 3) return;
    for (const bool insert : {true, false})
      for (std::size_t index = 0; index < size + (insert ? 1 : 0); ++index) {
        steps.push_back({insert, index});
        extend(steps, size + (insert ? 1 : 0));
        steps.pop_back();
      }
  };
  std::vector<Step> start;
  extend(start, kOwn);
  for (const auto& steps : sequences) {
    std::string name;
    for (const Step& s : steps) name += (s.insert ? " insert " : " replace ") + std::to_string(s.index);
    SCOPED_TRACE(name);
    std::vector<int> list(kOwn);
    for (int i = 0; i < kOwn; ++i) list[static_cast<std::size_t>(i)] = i;
    common::JsonArrayEdit edit{"messages"};
    for (const Step& s : steps) {
      if (s.insert) {
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(s.index), -1);
        edit.insert(s.index);
      } else {
        list[s.index] = -1;
        edit.replace(s.index);
      }
    }
    ASSERT_LE(edit.first + edit.written, list.size());
    ASSERT_EQ(list.size(), kOwn - edit.replaced + edit.written);
    std::vector<int> kept(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(edit.first));
    kept.insert(kept.end(), list.begin() + static_cast<std::ptrdiff_t>(edit.first + edit.written), list.end());
    std::vector<int> own;
    for (int i = 0; i < kOwn; ++i)
      if (static_cast<std::size_t>(i) < edit.first || static_cast<std::size_t>(i) >= edit.first + edit.replaced)
        own.push_back(i);
    EXPECT_EQ(kept, own);
  }
}

// An edit that does not fit the text, or a kept element whose text holds a
// key twice, leaves the body to the rewrite.
TEST(JsonSplice, KnownArrayEditsThatDoNotFitAreLeftToTheRewrite) {
  struct Misfit {
    const char* name;
    std::string text;
    common::JsonArrayEdit edit;
    ordered_json target;
  };
  const ordered_json two = ordered_json::array({message("system", "x"), message("user", "u")});
  const Misfit cases[] = {
      {"more elements replaced than the text holds", R"({"messages":[{"role":"user","content":"u"}]})",
       {"messages", 0, 2, 2}, {{"messages", two}}},
      {"the target's count does not follow", R"({"messages":[{"role":"user","content":"u"}]})",
       {"messages", 0, 0, 0}, {{"messages", two}}},
      {"no such member in the text", R"({"model":"m"})", {"messages", 0, 0, 1}, {{"model", "m"}, {"messages", two}}},
      {"the member is no array", R"({"messages":"u"})", {"messages", 0, 1, 1}, {{"messages", two}}},
      {"a key twice in a kept element", R"({"messages":[{"role":"user","role":"user","content":"u"}]})",
       {"messages", 0, 0, 1}, {{"messages", two}}},
  };
  for (const Misfit& c : cases) {
    SCOPED_TRACE(c.name);
    // Every other member is the target's own.
    auto lookup = [&](std::string_view key) -> const ordered_json* {
      const auto it = c.target.find(std::string(key));
      return key == "messages" || it == c.target.end() ? nullptr : &*it;
    };
    EXPECT_FALSE(
        common::splice_json_object(c.text, c.target, lookup, common::json_style::compact, std::span(&c.edit, 1)));
  }
}

// In pieces, a large body with a small change is the same text as the
// joined splice, its long unchanged stretches views into the client's bytes
// rather than copies.
TEST(JsonSplice, InPiecesLongStretchesStayViewsOfTheText) {
  std::string prompt;
  while (prompt.size() < 3 * common::SplicedText::KEPT_AS_VIEW_FROM) prompt += "The loader reads each row. ";
  const std::string text = R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":")" +
                           prompt + R"("}],"stream":true})";
  const ordered_json source = common::parse_json(text);
  auto lookup = [&](std::string_view key) -> const ordered_json* {
    const auto it = source.find(std::string(key));
    return it == source.end() ? nullptr : &*it;
  };
  const Edit edits[] = {
      [](ordered_json& b) { b["messages"][0]["content"] = kBlock + "\n\ns"; },
      [](ordered_json& b) { b["messages"].insert(b["messages"].begin(), message("system", kBlock)); },
      [](ordered_json& b) { b["n"] = 2; },
      [](ordered_json&) {},
  };
  for (const Edit& edit : edits) {
    ordered_json target = source;
    edit(target);
    auto pieces = common::splice_json_object_in_pieces(text, target, lookup, common::json_style::compact);
    ASSERT_TRUE(pieces.has_value());
    std::size_t copied = 0;
    for (std::string_view piece : pieces->pieces()) {
      const bool view = piece.data() >= text.data() && piece.data() + piece.size() <= text.data() + text.size();
      if (!view) copied += piece.size();
    }
    EXPECT_LT(copied, 2 * kBlock.size() + 256);
    EXPECT_EQ(pieces->size(), common::splice_json_object(text, target, lookup, common::json_style::compact)->size());
    EXPECT_EQ(std::move(*pieces).joined(), common::splice_json_object(text, target, lookup, common::json_style::compact));
  }
}

// A kept string's literal is sent from where it is kept, wherever a value
// written anew holds it (new elements in the middle or at the end, a
// changed member, a text part, twice over) and never where it is a key or
// a kept stretch of the client's text: the pieces joined are the text
// written without it, byte for byte.
TEST(JsonSplice, AKeptStringIsSentFromWhereItIsKept) {
  std::string prompt;
  while (prompt.size() < 2 * common::SplicedText::KEPT_AS_VIEW_FROM) prompt += "The loader reads each row. ";
  const std::string text = R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":")" +
                           prompt + R"("}],"n":1})";
  const ordered_json source = common::parse_json(text);
  auto lookup = [&](std::string_view key) -> const ordered_json* {
    const auto it = source.find(std::string(key));
    return it == source.end() ? nullptr : &*it;
  };
  auto written = std::make_shared<std::string>();
  common::append_json_string(*written, kBlock, false);
  const common::KeptJsonString kept{{kBlock, *written, false}, written};
  struct KeptCase {
    const char* name;
    Edit edit;
    std::size_t sent_from_kept;
  };
  const KeptCase cases[] = {
      {"a message inserted first", [](ordered_json& b) { b["messages"].insert(b["messages"].begin(), message("system", kBlock)); }, 1},
      {"a message appended", [](ordered_json& b) { b["messages"].push_back(message("user", kBlock)); }, 1},
      {"two messages inserted",
       [](ordered_json& b) {
         b["messages"].insert(b["messages"].begin(), message("system", kBlock));
         b["messages"].insert(b["messages"].begin() + 1, message("system", kBlock));
       },
       2},
      {"a text part", [](ordered_json& b) { b["messages"][0]["content"] = ordered_json::array({{{"type", "text"}, {"text", kBlock}}}); }, 1},
      {"a changed member", [](ordered_json& b) { b["n"] = kBlock; }, 1},
      {"a key, and a longer text", [](ordered_json& b) { b["messages"][0][kBlock] = kBlock + "!"; }, 0},
      {"nothing written anew", [](ordered_json&) {}, 0},
  };
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json target = source;
    c.edit(target);
    auto pieces = common::splice_json_object_in_pieces(text, target, lookup, common::json_style::compact, {}, &kept);
    ASSERT_TRUE(pieces.has_value());
    std::size_t from_kept = 0;
    for (std::string_view piece : pieces->pieces())
      if (piece.data() == written->data()) ++from_kept;
    EXPECT_EQ(from_kept, c.sent_from_kept);
    const auto whole = common::splice_json_object(text, target, lookup, common::json_style::compact);
    EXPECT_EQ(pieces->size(), whole->size());
    EXPECT_EQ(std::move(*pieces).joined(), whole);
    // Written whole, the same.
    std::vector<std::size_t> places;
    std::string left = common::dumps_leaving_known(target, common::json_style::compact, 0, kept.string, places);
    common::SplicedText out;
    out.add(std::move(left), places, *written, written);
    EXPECT_EQ(places.size(), c.sent_from_kept);
    EXPECT_EQ(std::move(out).joined(), common::dumps(target, common::json_style::compact));
  }
}

// The spans of an array found before stand in for reading it again: right
// ones splice as a read would; spans that do not fit the text (another
// key, another place, an end off by a byte, too few) are passed over and
// the array is read; member counts that do not fit refuse the splice, as a
// text with a key twice does.
TEST(JsonSplice, AnArraysKnownSpansSpliceAsItsReadDoes) {
  const std::string text =
      R"({"model":"m","messages":[ {"role":"system","content":"s"} , {"role":"user","content":"u \"q\" [x]"},{"role":"assistant","content":{"a":1}}],"n":1})";
  const ordered_json source = common::parse_json(text);
  auto lookup = [&](std::string_view key) -> const ordered_json* {
    if (key == "messages") return nullptr;  // told by the edit
    const auto it = source.find(std::string(key));
    return it == source.end() ? nullptr : &*it;
  };
  const std::size_t begin = text.find('[');
  std::vector<std::size_t> ends, members;
  for (std::size_t at = begin + 1;;) {
    while (text[at] == ' ' || text[at] == ',') ++at;
    if (text[at] == ']') break;
    std::size_t within = 0;
    const std::size_t end = common::json_value_end(text, at, within);
    ends.push_back(end - begin);
    members.push_back(within);
    at = end;
  }
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(members, (std::vector<std::size_t>{2, 2, 3}));
  ordered_json target = source;
  target["messages"].insert(target["messages"].begin(), message("system", kBlock));
  common::JsonArrayEdit edit{"messages"};
  edit.insert(0);
  const auto read = common::splice_json_object(text, target, lookup, common::json_style::compact, std::span(&edit, 1));
  ASSERT_TRUE(read.has_value());
  struct SpanCase {
    const char* name;
    std::function<void(common::KnownJsonArray&, std::vector<std::size_t>&, std::vector<std::size_t>&)> change;
    bool refused = false;
  };
  const SpanCase cases[] = {
      {"as found", [](auto&, auto&, auto&) {}},
      {"another key", [](common::KnownJsonArray& k, auto&, auto&) { k.key = "other"; }},
      {"another place", [](common::KnownJsonArray& k, auto&, auto&) { k.begin += 1; }},
      {"an end a byte short", [](auto&, std::vector<std::size_t>& e, auto&) { e[1] -= 1; }},
      {"the last end a byte long", [](auto&, std::vector<std::size_t>& e, auto&) { e[2] += 1; }},
      {"too few", [](auto&, std::vector<std::size_t>& e, std::vector<std::size_t>& m) { e.pop_back(); m.pop_back(); }},
      {"members that do not fit", [](auto&, auto&, std::vector<std::size_t>& m) { m[1] += 1; }, true},
  };
  // The members of the first elements' values, counted before: they stand
  // in for counting the values again, and one that differs from its text's
  // (a key twice) refuses as the count would.
  for (const bool fits : {true, false}) {
    SCOPED_TRACE(fits ? "value members counted before" : "a value member that does not fit");
    std::vector<std::size_t> values = {members[0], members[1]};
    if (!fits) values[1] -= 1;
    common::KnownJsonArray known{"messages", begin, ends, members, values};
    auto pieces = common::splice_json_object_in_pieces(text, target, lookup, common::json_style::compact,
                                                       std::span(&edit, 1), nullptr, &known);
    ASSERT_EQ(pieces.has_value(), fits);
    if (fits) { EXPECT_EQ(std::move(*pieces).joined(), *read); }
  }
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> e = ends, m = members;
    common::KnownJsonArray known{"messages", begin, {}, {}};
    c.change(known, e, m);
    known.ends = e;
    known.members = m;
    auto pieces = common::splice_json_object_in_pieces(text, target, lookup, common::json_style::compact,
                                                       std::span(&edit, 1), nullptr, &known);
    if (c.refused) {
      EXPECT_FALSE(pieces.has_value());
      continue;
    }
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(std::move(*pieces).joined(), *read);
  }
}
