// Stable line addresses for the finished memory context block: every line
// gets "L", its 1-based position in at least three digits, and one blank in
// front ("L001 # Project memory: p1"), so that later answers can cite lines.
// Only a prefix is added: no line is added, removed, reordered or changed.
//
// Lines are separated by line feeds only; a carriage return stays at the end
// of its line, behind the text. A line that already starts with an id
// ("L" + at least three digits + white space or the line's end) keeps it
// only when that id's number is the line's position; any other line, a
// foreign-looking "L2048 is the L2 size" included, is prefixed. Numbering
// its own output therefore changes nothing.
//
// Pure functions over their arguments; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/memory/config.hpp"

namespace engine::memory::context {

/// The pattern of a line that starts with an id.
inline constexpr std::string_view LINE_ID_PATTERN = R"(^L\d{3,}(?:[\s\x{1C}-\x{1F}]|\z))";

struct LineIdOptions {
  bool on = true;
  /// Minimum number of digits (more when the number needs them).
  std::size_t width = 3;
};

/// The numbered text; `text` unchanged when `on` is false or `text` is
/// empty. A final line feed is kept, none is added.
std::string number_pack_lines(std::string_view text, const LineIdOptions& options = {});

/// Numbered with width 3 exactly when `config` is given and its
/// `pack_line_ids` is on; otherwise the text unchanged.
std::string apply_line_ids_if_enabled(std::string_view text, const LocalRuntimeConfig* config = nullptr);

}  // namespace engine::memory::context
