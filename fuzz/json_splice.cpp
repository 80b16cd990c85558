// The splice of a changed body against writing the body anew. The input's
// bytes make an object (keys from a small alphabet, strings full of quotes
// and backslashes, nested arrays and objects), write it in one of several
// layouts (compact, spaced, with escapes a writer may choose), and change
// it as a road does: values replaced, members removed and added, array
// elements inserted, removed and replaced, the splice told of the changes
// to one array or left to compare. Wherever the splice takes the text, it
// must read back as the changed object in its order; written compactly by
// the client, it must be the rewrite's bytes exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "common/json_splice.hpp"
#include "common/json_text.hpp"
#include "fuzz_check.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::string some_text(FuzzedDataProvider& in) {
  static constexpr char kBytes[] = {'a', 'b', '"', '\\', '/', ' ', '\n', 'u', '0', '{', '}', '[', ']', ',', ':'};
  std::string out;
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 6); n > 0; --n) {
    const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, sizeof kBytes);
    out += pick == sizeof kBytes ? std::string("\xc3\xa9") : std::string(1, kBytes[pick]);
  }
  return out;
}

std::string some_key(FuzzedDataProvider& in) {
  // Few keys, so that edits meet the text's members.
  static constexpr const char* kKeys[] = {"model", "messages", "m", "n", "stream", "x"};
  return kKeys[in.ConsumeIntegralInRange<std::size_t>(0, 5)];
}

Json some_value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth > 2 ? 4 : 6)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegralInRange<std::int64_t>(-3, 3);
    case 3: return some_text(in);
    // Never a whole number: an equal integer would keep its own bytes.
    case 4: return (in.ConsumeIntegralInRange<int>(0, 3) * 2 + 1) * 0.25;
    case 5: {
      Json array = Json::array();
      for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 5); n > 0; --n)
        array.push_back(some_value(in, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 3); n > 0; --n)
        object[some_key(in)] = some_value(in, depth + 1);
      return object;
    }
  }
}

// A JSON string as a client may write it: some characters as \u escapes,
// the solidus escaped or not.
void write_string(FuzzedDataProvider& in, std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += in.ConsumeBool() ? "\\n" : "\\u000a";
    } else if (c == '/' && in.ConsumeBool()) {
      out += "\\/";
    } else if (c == 'a' && in.ConsumeIntegralInRange<int>(0, 3) == 0) {
      out += "\\u0061";
    } else {
      out += c;
    }
  }
  out += '"';
}

void blanks(FuzzedDataProvider& in, std::string& out) {
  static constexpr const char* kBlanks[] = {"", "", " ", "\n  ", "\t", "\r\n"};
  out += kBlanks[in.ConsumeIntegralInRange<std::size_t>(0, 5)];
}

// `value` in a layout of the input's choosing; keys are written plainly
// (the splice leaves a text with escaped keys to the rewrite).
void write_laid_out(FuzzedDataProvider& in, std::string& out, const Json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& item : value.items()) {
      if (!first) out += ',';
      first = false;
      blanks(in, out);
      out += '"' + item.key() + '"';
      blanks(in, out);
      out += ':';
      blanks(in, out);
      write_laid_out(in, out, item.value());
      blanks(in, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      blanks(in, out);
      write_laid_out(in, out, value[i]);
      blanks(in, out);
    }
    out += ']';
  } else if (value.is_string()) {
    write_string(in, out, value.get<std::string>());
  } else if (value.is_number_float() && in.ConsumeBool()) {
    out += common::dumps(value) + (in.ConsumeBool() ? "0" : "");
  } else {
    out += common::dumps(value);
  }
}

// An element as a road places one: a message object.
Json some_element(FuzzedDataProvider& in) {
  return Json{{"role", in.ConsumeBool() ? "system" : "user"}, {"content", some_text(in)}};
}

// Array `list` changed by a few insertions and replacements, each told to
// `edit`.
void edit_array(FuzzedDataProvider& in, Json& list, common::JsonArrayEdit& edit) {
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 3); n > 0; --n) {
    if (list.empty() || in.ConsumeBool()) {
      const auto at = in.ConsumeIntegralInRange<std::size_t>(0, list.size());
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), some_element(in));
      edit.insert(at);
    } else {
      const auto at = in.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1);
      list[at] = some_element(in);
      edit.replace(at);
    }
  }
}

// Array `list` changed any way: elements removed, inserted or replaced.
void change_array(FuzzedDataProvider& in, Json& list) {
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 3); n > 0; --n) {
    const int how = in.ConsumeIntegralInRange<int>(0, 2);
    if (how == 0 && !list.empty()) {
      list.erase(in.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1));
    } else if (how == 1 || list.empty()) {
      const auto at = in.ConsumeIntegralInRange<std::size_t>(0, list.size());
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), some_value(in, 1));
    } else {
      list[in.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1)] = some_value(in, 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Json source = Json::object();
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 6); n > 0; --n)
    source[some_key(in)] = some_value(in, 0);
  // A message list of objects, as the roads' bodies hold, most of the time.
  if (in.ConsumeIntegralInRange<int>(0, 3) != 0) {
    Json messages = Json::array();
    for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4); n > 0; --n) messages.push_back(some_element(in));
    source["messages"] = messages;
  }
  const bool compact = in.ConsumeBool();
  std::string text;
  if (compact) {
    text = common::dumps(source);
  } else {
    blanks(in, text);
    write_laid_out(in, text, source);
    blanks(in, text);
  }
  const Json parsed = common::parse_json(text);
  FUZZ_CHECK(parsed == source, "the laid-out text reads as the object");

  // The road's changes: the members in the text's order, some removed or
  // changed, new ones after them.
  Json target = Json::object();
  common::JsonArrayEdit edit{"messages"};
  const bool told = source.contains("messages") && source["messages"].is_array() && in.ConsumeBool();
  for (const auto& item : source.items()) {
    if (told && item.key() == "messages") {
      Json list = item.value();
      edit_array(in, list, edit);
      target[item.key()] = std::move(list);
      continue;
    }
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: break;  // removed
      case 1: target[item.key()] = some_value(in, 0); break;
      case 2:
        if (item.value().is_array()) {
          Json list = item.value();
          change_array(in, list);
          target[item.key()] = std::move(list);
          break;
        }
        [[fallthrough]];
      default: target[item.key()] = item.value();
    }
  }
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 2); n > 0; --n) {
    const std::string key = some_key(in) + "_new";
    if (!target.contains(key)) target[key] = some_value(in, 0);
  }

  const auto member = [&](std::string_view key) -> const Json* {
    if (told && key == "messages") return nullptr;  // the edit tells
    const auto it = parsed.find(std::string(key));
    return it == parsed.end() ? nullptr : &*it;
  };
  const auto known = told ? std::span<const common::JsonArrayEdit>(&edit, 1) : std::span<const common::JsonArrayEdit>();
  const auto spliced = common::splice_json_object(text, target, member, common::json_style::compact, known);
  const std::string rewrite = common::dumps(target);
  if (!spliced) {
    // Only what the splice cannot be sure of is left to the rewrite: here,
    // a member written with a key twice inside it does not occur, nor an
    // escaped key, nor trailing bytes.
    FUZZ_CHECK(false, "the splice takes every text this target writes");
  }
  const bool reads_back = common::parse_json(*spliced) == target;
  if (!reads_back || (compact && *spliced != rewrite))
    std::fprintf(stderr, "text:    %s\nspliced: %s\nrewrite: %s\n", text.c_str(), spliced->c_str(), rewrite.c_str());
  FUZZ_CHECK(reads_back, "the spliced text reads as the changed object, in its order");
  if (compact) FUZZ_CHECK(*spliced == rewrite, "a compact text spliced is the rewrite's bytes");
  // The same text with something after the object is no single object:
  // no splice stands for it.
  static constexpr const char* kAfter[] = {"x", "{}", ",", "\"", "]"};
  const std::string followed = text + kAfter[in.ConsumeIntegralInRange<std::size_t>(0, 4)];
  FUZZ_CHECK(!common::splice_json_object(followed, target, member, common::json_style::compact, known),
             "a text with bytes after its object is left to the rewrite");
  auto pieces = common::splice_json_object_in_pieces(text, target, member, common::json_style::compact, known);
  FUZZ_CHECK(pieces && std::move(*pieces).joined() == *spliced, "in pieces the splice is the same text");
  return 0;
}
