// The four patterns of a word that qualifies a stated number ("between 3
// and 5", "about 30", "at least 5", "up to 10"): read by the precision
// repair of stored rows and by the words check of a statement. Built once;
// any thread.
#pragma once

#include "common/regex.hpp"

namespace engine::memory::certification {

/// The four modifier patterns, in the order in which they decide.
const common::Regex& _RANGE_RE();
const common::Regex& _APPROX_RE();
const common::Regex& _LOWER_RE();
const common::Regex& _UPPER_RE();

}  // namespace engine::memory::certification
