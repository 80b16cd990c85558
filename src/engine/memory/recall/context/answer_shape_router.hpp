// Puts the user's question above the session-recall block when, and only
// when, the question asks for a summary, so that the reading model knows what
// it looks for before it reads the long block. The summary test is one
// lexical search (SUMMARIZATION_CUE, caseless, Unicode words), no model call.
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/memory/config.hpp"

namespace engine::memory::context::answer_shape_router {

inline constexpr std::string_view SUMMARIZATION_CUE_PATTERN =
    R"(\b(summar\w+|overview|recap|walk me through|what did we (?:discuss|cover)|main (?:points|themes)|so far)\b)";

inline constexpr std::string_view QUESTION_PREFIX = "QUESTION: ";

/// `recall_question_head_summarization` of the record; false without one.
bool enabled(const LocalRuntimeConfig* config);

/// Whether the question asks for a summary: SUMMARIZATION_CUE found anywhere
/// in it. False for an absent or empty question.
bool fires(std::optional<std::string_view> question);

/// "QUESTION: " + question (verbatim) + two line feeds + `block_text` when
/// the block and the question are not empty, the router is enabled and the
/// question fires; otherwise `block_text` unchanged.
std::string augment(std::string_view block_text, std::optional<std::string_view> question,
                    const LocalRuntimeConfig* config);

}  // namespace engine::memory::context::answer_shape_router
