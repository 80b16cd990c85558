/*
 * Turns a generate-content body into the neutral record and back, with the marked context block
 * placed at the head of the system text in between. parse_request sees just the body, so the model
 * and the stream flag keep their defaults until stash_url_context adds what parse_gemini_path read
 * from the URL. A turn is held twice: as flattened text under "content" and as its raw parts,
 * which serialize_request prefers. The shim's own fields are set at construction and not written
 * again.
 */
#include "proxy/providers/gemini.hpp"

#include "common/pytext.hpp"
#include "common/regex.hpp"
#include "proxy/providers/injection.hpp"

namespace proxy::providers {

namespace {

// Compiled on the first call and shared from then on. The model may hold no ":", "/" or "?", so a
// path with a further segment after "models/" does not match.
const common::Regex& gemini_path_re() {
  static const common::Regex re(
      R"(^(?P<prefix>/v\d+(?:beta)?/models)/(?P<model>[^:/?]+):(?P<op>generateContent|streamGenerateContent)$)");
  return re;
}

std::string_view cut_query(std::string_view path) {
  const auto q = path.find('?');
  return q == std::string_view::npos ? path : path.substr(0, q);
}

// The size check comes first because a longer suffix would make the subtraction wrap around and
// substr throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// "/v1beta/models/m:generateContent?alt=sse" gives prefix "/v1beta/models", model "m" and op
// "generateContent". Bytes that are not UTF-8 give nullopt before the pattern is tried.
std::optional<GeminiPath> parse_gemini_path(std::string_view path) {
  const std::string_view p = cut_query(path);
  if (!common::valid_utf8(p)) return std::nullopt;
  const auto& re = gemini_path_re();
  const auto m = re.search(p);
  if (!m) return std::nullopt;
  return GeminiPath{std::string(m->str(re.group_index("prefix"))),
                    std::string(m->str(re.group_index("model"))),
                    std::string(m->str(re.group_index("op")))};
}

// Belongs after parse_request, which builds a fresh record. A second call replaces the values of
// the first.
ParsedRequest& stash_url_context(ParsedRequest& parsed, std::string_view model, std::string_view op) {
  parsed.extra[std::string(GEMINI_OP_KEY)] = std::string(op);
  parsed.extra[std::string(GEMINI_MODEL_KEY)] = std::string(model);
  parsed.model = std::string(model);
  parsed.stream = op == "streamGenerateContent";
  return parsed;
}

std::string coerce_parts_to_text(const Json& parts) {
  std::string out;
  // Tracks whether a chunk was added, which out.empty() could not tell: the texts "" and "a" give
  // "\na".
  bool any = false;
  auto chunk = [&](std::string_view text) {
    if (any) out += '\n';
    out += text;
    any = true;
  };
  if (!parts.is_array()) return out;
  for (const auto& part : parts) {
    if (!part.is_object()) continue;
    const auto text = part.find("text");
    // A string "text" wins over whatever else the part holds. A part of no known kind adds neither
    // text nor a newline.
    if (text != part.end() && text->is_string()) {
      chunk(text->get_ref<const std::string&>());
    } else if (part.contains("inline_data") || part.contains("inlineData")) {
      chunk("[inline_data]");
    } else if (part.contains("function_call") || part.contains("functionCall")) {
      Json call = Json::object();
      const auto a = part.find("function_call");
      const auto b = part.find("functionCall");
      // The snake_case spelling is taken first, the camelCase one when that is not set. With
      // neither set, the call stays an empty object and reads "[function_call:?]".
      if (a != part.end() && common::is_set(*a)) {
        call = *a;
      } else if (b != part.end() && common::is_set(*b)) {
        call = *b;
      }
      if (!call.is_object()) throw ShapeError("a function call part is not an object");
      const auto name = call.find("name");
      chunk("[function_call:" + (name != call.end() ? text_of(*name) : std::string("?")) + "]");
    } else if (part.contains("function_response") || part.contains("functionResponse")) {
      chunk("[function_response]");
    }
  }
  return out;
}

// The clock is kept as a bare pointer and not owned, so it must outlive the shim; null means
// default_clock().
GeminiShim::GeminiShim(std::string upstream_url, const common::Clock* clock)
    : upstream_url_(std::move(upstream_url)), clock_(clock) {}

// Looser than parse_gemini_path: "/x/models/m:generateContent" is accepted here but gives nullopt
// there, so a caller must still check that result.
bool GeminiShim::detect(std::string_view request_path) const {
  const std::string_view p = cut_query(request_path);
  if (p.find("/models/") == std::string_view::npos) return false;
  return ends_with(p, ":generateContent") || ends_with(p, ":streamGenerateContent");
}

ParsedRequest GeminiShim::parse_request(const Json& body) const {
  if (!body.is_object()) throw ShapeError("request body is not a JSON object");
  ParsedRequest parsed;
  parsed.raw_body = body;
  const auto contents = body.find("contents");
  if (contents != body.end() && contents->is_array()) {
    for (const auto& entry : *contents) {
      if (!entry.is_object()) continue;
      Json parts = Json::array();
      const auto p = entry.find("parts");
      // A missing "parts" counts as an empty list, while null is refused like any other non-array.
      if (p != entry.end()) {
        if (!p->is_array()) throw ShapeError("a content entry's \"parts\" is not an array");
        parts = *p;
      }
      Json msg = Json::object();
      const auto role = entry.find("role");
      if (role == entry.end()) {
        msg["role"] = "user";
      } else {
        // serialize_request maps "assistant" back to "model"; other roles pass both ways as they
        // are.
        msg["role"] = (*role == "model") ? Json("assistant") : *role;
      }
      // The text must be read before the next statement moves the parts away.
      msg["content"] = coerce_parts_to_text(parts);
      msg[std::string(GEMINI_PARTS_KEY)] = std::move(parts);
      parsed.messages.push_back(std::move(msg));
    }
  }
  const auto si = body.find("systemInstruction");
  if (si != body.end()) {
    if (si->is_string()) {
      parsed.system = *si;
    } else if (si->is_object()) {
      const auto parts = si->find("parts");
      if (parts != si->end() && parts->is_array()) {
        std::string text = coerce_parts_to_text(*parts);
        if (!text.empty()) parsed.system = Json(std::move(text));
      } else if (parts != si->end()) {
        const auto text = si->find("text");
        if (text != si->end() && text->is_string()) parsed.system = *text;
      }
    }
  }
  const auto tools = body.find("tools");
  // Any other kind of "tools" still reaches the provider as the client sent
  // it: the member stays in `extra`.
  if (tools != body.end() && tools->is_array()) parsed.tools = *tools;
  // "tools" is copied here too, even when parsed.tools already holds it.
  MemberWriter extra(parsed.extra, body.size());
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it.key() == "contents" || it.key() == "systemInstruction") continue;
    extra.set(it.key(), it.value());
  }
  return parsed;
}

std::pair<std::optional<std::string>, std::string> GeminiShim::scan_system(
    const std::optional<Json>& system) {
  if (!system || !system->is_string()) return {std::nullopt, ""};
  const std::string& text = system->get_ref<const std::string&>();
  if (text.empty()) return {std::nullopt, ""};
  const auto m = providers::find_marker_open(text);
  // Without a marker the text comes back untrimmed; with one, the blocks of that hash are cut out
  // and the rest is trimmed.
  if (!m) return {std::nullopt, text};
  return {m->hash, std::string(common::strip(providers::remove_marked_blocks(text, m->hash)))};
}

ParsedRequest GeminiShim::inject_context(const ParsedRequest& parsed, std::string_view block_text,
                                         std::string_view block_hash) const {
  ParsedRequest out = parsed;
  inject_context_into(out, block_text, block_hash);
  return out;
}

void GeminiShim::inject_context_into(ParsedRequest& parsed, std::string_view block_text,
                                     std::string_view block_hash) const {
  // user_text is a copy of its own, so it outlives the assignment to parsed.system below. An older
  // block is already cut out of it, which is how a new hash replaces the old block instead of
  // stacking on it.
  const auto [existing, user_text] = scan_system(parsed.system);
  if (existing && *existing == block_hash) return;
  const common::Clock& clock = clock_ ? *clock_ : default_clock();
  std::string wrapped =
      wrap_for_cache(providers::wrap_block_with_markers(block_text, block_hash, {}, clock)).get<std::string>();
  // "Be brief." ends up after the block and an empty line; a blank user text adds nothing, so the
  // block stands alone.
  if (!common::strip(user_text).empty()) {
    wrapped += "\n\n";
    wrapped += user_text;
  }
  // Only the system text changes, once everything that may throw is done.
  parsed.system = Json(std::move(wrapped));
}

Json GeminiShim::serialize_request(const ParsedRequest& parsed) const {
  Json out = Json::object();
  Json contents = Json::array();
  for (const auto& msg : parsed.messages) {
    Json entry = Json::object();
    Json role = "user";
    if (msg.is_object()) {
      const auto r = msg.find("role");
      if (r != msg.end()) role = *r;
    }
    entry["role"] = role == "assistant" ? Json("model") : role;
    const Json* parts = nullptr;
    if (msg.is_object()) {
      const auto p = msg.find(std::string(GEMINI_PARTS_KEY));
      // Parts win over "content", so changing the text of a turn that has parts does not change
      // the forwarded body. A message without parts, or with an empty list, is written as one text
      // part made from its content.
      if (p != msg.end() && p->is_array() && !p->empty()) parts = &*p;
    }
    if (parts) {
      entry["parts"] = *parts;
    } else {
      std::string text;
      if (msg.is_object()) {
        const auto c = msg.find("content");
        if (c != msg.end()) text = text_of(*c);
      }
      entry["parts"] = Json::array({Json{{"text", text}}});
    }
    contents.push_back(std::move(entry));
  }
  out["contents"] = std::move(contents);
  // A blank system text leaves the member out altogether.
  if (parsed.system && parsed.system->is_string() &&
      !common::strip(parsed.system->get_ref<const std::string&>()).empty()) {
    out["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", *parsed.system}}})}};
  }
  if (!parsed.tools.empty()) out["tools"] = parsed.tools;
  // Made after the shim's own members are written, because the writer indexes what the object
  // holds at that moment. A "tools" in extra therefore keeps the place given above, and its value
  // is the one forwarded.
  MemberWriter members(out, parsed.extra.size());
  for (auto it = parsed.extra.begin(); it != parsed.extra.end(); ++it) {
    if (it.key() == GEMINI_OP_KEY || it.key() == GEMINI_MODEL_KEY) continue;
    members.set(it.key(), it.value());
  }
  return out;
}

// inject_context_into reads the result back as a string, so returning another kind of JSON value
// would make it throw.
Json GeminiShim::wrap_for_cache(std::string_view content) const { return std::string(content); }

}  // namespace proxy::providers
