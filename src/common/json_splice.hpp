// A JSON object's text changed into another value by rewriting only the
// members that differ, so that the bytes of everything unchanged stay the
// sender's own (their layout, key order, escapes and number forms).
//
// A proxy that adds a block to a large body then writes the block and the
// array elements around it, not the whole body again, and a client that
// sends the same bytes twice gets the same bytes forwarded twice.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace common {

/// Looks up the parsed value of a top-level member of the text by its key;
/// null when there is none. The splice asks for each member once, in the
/// text's order.
using JsonMemberSource = std::function<const nlohmann::ordered_json*(std::string_view key)>;

/// What a caller knows of how an array member of the target came from the
/// text's: the target's elements [first, first + written) stand where the
/// text's elements [first, first + replaced) stood, its last `appended`
/// elements are new ones after all of the text's, and every other element
/// is the text's own, equal to it and in its order. A member so described
/// is not asked of the source and not compared: its kept elements keep
/// their bytes and the others are written anew. An edit with nothing
/// written, replaced or appended keeps the whole array.
struct JsonArrayEdit {
  std::string key;
  std::size_t first = 0, replaced = 0, written = 0, appended = 0;

  bool changed() const { return replaced != 0 || written != 0 || appended != 0; }
  /// This edit followed by an element added at the end of the array. Comes
  /// after every insert and replace.
  void append();
  /// This edit followed by an element inserted at `index` of the array as
  /// it then stands.
  void insert(std::size_t index);
  /// This edit followed by element `index` of the array as it then stands
  /// replaced.
  void replace(std::size_t index);
};

/// A spliced text as it is made: stretches of the text it was spliced from
/// and bytes of its own, in order. Made in pieces, long stretches stay views
/// into that text (which must then outlive the pieces), so that a large
/// body with a small change is sent without being copied whole; otherwise
/// everything is written into one string.
class SplicedText {
 public:
  explicit SplicedText(bool in_pieces = false) : in_pieces_(in_pieces) {}
  SplicedText(SplicedText&&) noexcept = default;
  SplicedText& operator=(SplicedText&&) noexcept = default;

  /// Stretches of the spliced-from text from this long on stay views.
  static constexpr std::size_t KEPT_AS_VIEW_FROM = 16 * 1024;

  void keep(std::string_view stretch);
  void add(std::string_view bytes);
  /// `text` (taken over) with `inserted` at each of `places` (ascending
  /// offsets into `text`), `inserted` sent from where it lies: `owner`
  /// keeps it alive as long as these pieces.
  void add(std::string&& text, std::span<const std::size_t> places, std::string_view inserted,
           std::shared_ptr<const void> owner);
  /// The same, taking a long text (or the first text) over as a piece of
  /// its own.
  void add(std::string&& bytes);
  void reserve(std::size_t bytes);

  std::size_t size() const { return size_; }
  /// The pieces in order (views into the spliced-from text and into this
  /// object, valid while both live and this object is not changed).
  std::vector<std::string_view> pieces() const;
  /// The whole text in one string (taken over when it is one already).
  std::string joined() &&;

 private:
  struct Piece {
    std::string_view view;                  // a kept stretch
    std::size_t own = std::string::npos;  // else the index into owned_
  };
  std::string& open_own();

  bool in_pieces_;
  std::size_t size_ = 0;
  std::vector<Piece> pieces_;
  std::vector<std::unique_ptr<std::string>> owned_;
  std::vector<std::shared_ptr<const void>> owners_;
};

/// A long string a writer may meet among the values it writes, its written
/// form and what keeps that alive: pieces send the form from where it is
/// kept instead of writing it.
struct KeptJsonString {
  WrittenJsonString string;
  std::shared_ptr<const void> owner;
};

/// The text `text` (a JSON object that `parse_json` read into the values
/// `source` gives) changed so that it parses to `target`:
/// - a member whose value equals the target's keeps its bytes;
/// - a member whose value is an array in both keeps the bytes of its
///   leading and trailing elements that are equal in both, and the elements
///   between are written anew;
/// - any other changed member keeps its key's bytes and gets its value
///   written anew;
/// - a member the target lacks is left out, one only the target has is
///   written after the others, in the target's order.
/// New text is written by `dumps` in `style`, a style on one line with keys
/// in their order (others give nullopt). The result depends on nothing
/// but the arguments: the same text and target give the same bytes.
///
/// Nullopt, where the splice cannot be sure that its text means what
/// `target` does: `target` is no object, the text is no single JSON object
/// (leading byte order mark, trailing bytes, ...), a key holds an escape,
/// a key appears twice at any depth, or `source` lacks a member of the
/// text. Throws JsonEncodeError as `dumps` does for a value it cannot write.
///
/// `known` describes members as JsonArrayEdit does (nullopt as well when
/// the text lacks such a member, or its text is no array of as many
/// elements as the edit implies).
std::optional<std::string> splice_json_object(std::string_view text, const nlohmann::ordered_json& target,
                                              const JsonMemberSource& source, const JsonStyle& style,
                                              std::span<const JsonArrayEdit> known = {});

/// Just past the JSON value that starts at `at` of `text` (blanks after it
/// not included), found by its brackets and its strings' quotes without
/// reading it: only a text a parser reads as valid JSON is sure to be cut
/// where it reads the value's end. npos when the text ends first.
std::size_t json_value_end(std::string_view text, std::size_t at);
/// The same, `members` grown by the members of every object within the
/// value (itself included), told by the colons outside its strings.
std::size_t json_value_end(std::string_view text, std::size_t at, std::size_t& members);

/// The members of every object within `value` (itself included): as many
/// as json_value_end counts in a text of it that holds no key twice.
std::size_t json_members_within(const nlohmann::ordered_json& value);

/// A top-level array member of a text whose elements were found before (by
/// json_value_end, in this very text): the splice takes their spans from
/// here instead of reading the array again.
struct KnownJsonArray {
  std::string_view key;
  /// The array's '['.
  std::size_t begin = 0;
  /// Just past each element's text, counted from `begin`.
  std::span<const std::size_t> ends;
  /// The members within each element's text.
  std::span<const std::size_t> members;
  /// The members within the parsed value of each of the first elements
  /// (json_members_within), where they were counted before: the value the
  /// splice is given for such an element must be that one.
  std::span<const std::size_t> value_members;
};

/// The same text in pieces (SplicedText), its long unchanged stretches
/// views into `text`.
/// `kept`, when given, is sent from where it is kept wherever the splice
/// writes a value equal to it anew.
std::optional<SplicedText> splice_json_object_in_pieces(std::string_view text, const nlohmann::ordered_json& target,
                                                        const JsonMemberSource& source, const JsonStyle& style,
                                                        std::span<const JsonArrayEdit> known = {},
                                                        const KeptJsonString* kept = nullptr,
                                                        const KnownJsonArray* array = nullptr);

}  // namespace common
