/*
 * Answers each verification request with a fixed "not_testable" result, whose reason is the
 * "unparseable" that testability gives for any body.
 */
#include "tessary_orvo/memory/code_recall/logic_verify.hpp"

namespace tessary_orvo::memory::code_recall {

Testability testability(std::string_view) { return {false, "unparseable", {}}; }

VerifyResult verify_function(std::string_view body, std::int64_t, double, const OracleOptions&) {
  const Testability t = testability(body);
  return {"not_testable", t.reason, 0};
}

}  // namespace tessary_orvo::memory::code_recall
