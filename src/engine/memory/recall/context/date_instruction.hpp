// A fixed directive above the session-recall block that tells the reading
// model to answer with absolute calendar dates, resolved against the
// "[session <date>]" header of each recalled excerpt.
//
// The switch `recall_date_instruction` is not a field of the engine's
// configuration record, so the engine's own record never turns the
// instruction on: only a caller that carries the switch (the optional
// argument) does. An empty block stays empty.
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/memory/config.hpp"

namespace engine::memory::context::date_instruction {

inline constexpr std::string_view DATE_INSTRUCTION =
    "When your answer refers to a time, give the ABSOLUTE date. Every excerpt is prefixed with its session date "
    "in a [session <date>] header; resolve any relative reference (\"yesterday\", \"last week\", \"a few days "
    "ago\") against the header of the excerpt it appears in, and state the resolved calendar date. Never answer "
    "with a relative expression alone.";

/// The truth of the carried switch; false when it is absent. The engine
/// record declares no such switch and so never enables the instruction.
bool enabled(const LocalRuntimeConfig* config, std::optional<bool> recall_date_instruction = std::nullopt);

/// DATE_INSTRUCTION, two line feeds and `block_text` when the block is not
/// empty and the instruction is enabled; otherwise `block_text` unchanged.
std::string augment(std::string_view block_text, const LocalRuntimeConfig* config,
                    std::optional<bool> recall_date_instruction = std::nullopt);

}  // namespace engine::memory::context::date_instruction
