/*
 * Judges a request head's framing from its Host and Transfer-Encoding fields alone. The transfer
 * codings are gathered into one list across all fields, and the verdict then depends on where
 * `chunked` stands in that list.
 */
#include "common/net/framing.hpp"

#include <string_view>
#include <vector>

namespace common::net {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_chunked(std::string_view coding) {
  constexpr std::string_view kChunked = "chunked";
  if (coding.size() != kChunked.size()) return false;
  for (std::size_t i = 0; i < coding.size(); ++i) {
    char c = coding[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kChunked[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<int> framing_refusal(const Headers& headers) {
  if (headers.get_all("host").size() > 1) return 400;
  const auto fields = headers.get_all("transfer-encoding");
  if (fields.empty()) return std::nullopt;
  // Coding names, parameters dropped; empty list elements are allowed by
  // the list syntax and skipped.
  std::vector<std::string_view> codings;
  for (const auto& field : fields) {
    std::string_view rest = field;
    for (;;) {
      const auto comma = rest.find(',');
      // With no comma, `comma` is npos and `substr` takes the whole remainder, so the last element
      // goes through the same steps as the others.
      std::string_view element = trim(rest.substr(0, comma));
      element = trim(element.substr(0, element.find(';')));
      if (!element.empty()) codings.push_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (codings.empty() || !is_chunked(codings.back())) return 400;
  // Runs before the 501 check so that a repeated `chunked` wins: "chunked, gzip, chunked" gives
  // 400, while "gzip, chunked" passes this loop and gives 501.
  for (std::size_t i = 0; i + 1 < codings.size(); ++i)
    if (is_chunked(codings[i])) return 400;
  if (codings.size() > 1) return 501;
  return std::nullopt;
}

}  // namespace common::net
