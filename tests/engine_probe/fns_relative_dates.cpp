// Relative dates: windows of relative phrases, write dates of date spans,
// the reference-date reader, month spans and the session overlap test.
// Dates travel as "YYYY-MM-DD" texts, windows as [start, end]; an impossible
// reference date answers {"error": "ValueError", ...} and a date moved out
// of years 1..9999 {"error": "DateRangeError", ...}.
#include "engine_probe/probe.hpp"

#include "engine/errors.hpp"
#include "engine/memory/base/readings/relative_dates.hpp"

namespace {

using engine_probe::Json;
using engine_probe::ProbeContext;
namespace rd = engine::memory::readings;

// Only these two error types become answers. Others, such as BadArgument for a malformed request,
// pass through to the probe's caller unless they derive from one of the two.
template <class Fn>
Json typed(Fn&& fn) {
  try {
    return fn();
  } catch (const engine::ValueError& e) {
    return Json{{"error", "ValueError"}, {"message", e.what()}};
  } catch (const rd::DateRangeError& e) {
    return Json{{"error", "DateRangeError"}, {"message", e.what()}};
  }
}

// The view points into the string held by s, so that string must outlive its use. The callers here
// keep it in a local variable and run the engine call before returning; passing a temporary would
// be fine only within the same full expression.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

Json interval_json(const std::optional<rd::Interval>& iv) {
  if (!iv) return nullptr;
  return Json::array({rd::iso_date(iv->first), rd::iso_date(iv->second)});
}

// Length is checked before parsing: "2024-3-5" has 8 characters and is refused unread. The parsed
// date is then written back and compared with the input, so a text the reader accepts in some
// other form is refused as well.
rd::Date date_arg(const Json& value, const std::string& name) {
  const auto text = value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
  const auto date = text && text->size() == 10 ? rd::_parse_now(*text) : std::nullopt;
  if (!date || rd::iso_date(*date) != *text) throw engine_probe::BadArgument(name + " must hold YYYY-MM-DD dates");
  return *date;
}

engine_probe::ProbeRegistration resolve_interval_fn("resolve_interval", [](const Json& args, ProbeContext&) {
  const auto query = engine_probe::arg_string(args, "query");
  const auto now_str = engine_probe::arg_opt_string(args, "now_str");
  return typed([&] { return interval_json(rd::resolve_interval(query, view(now_str))); });
});

engine_probe::ProbeRegistration resolve_write_anchor_fn("resolve_write_anchor", [](const Json& args, ProbeContext&) {
  const auto span = engine_probe::arg_opt_string(args, "date_span");
  const auto anchor = engine_probe::arg_opt_string(args, "session_anchor");
  return typed([&] {
    const auto date = rd::resolve_write_anchor(view(span), view(anchor));
    return date ? Json(*date) : Json(nullptr);
  });
});

engine_probe::ProbeRegistration parse_now_fn("_parse_now", [](const Json& args, ProbeContext&) {
  const auto now_str = engine_probe::arg_opt_string(args, "now_str");
  return typed([&] {
    const auto date = rd::_parse_now(view(now_str));
    return date ? Json(rd::iso_date(*date)) : Json(nullptr);
  });
});

engine_probe::ProbeRegistration month_span_fn("_month_span", [](const Json& args, ProbeContext&) {
  const auto year = engine_probe::arg_int(args, "year");
  const auto month = engine_probe::arg_int(args, "month");
  return typed([&] {
    // The check comes before the casts because a value beyond 32 bits would otherwise be narrowed
    // to a different number: month 4294967298 would turn into 2. Throwing inside typed makes it a
    // ValueError answer. Month 13 passes here and is left to _month_span.
    if (year < INT32_MIN || year > INT32_MAX || month < INT32_MIN || month > INT32_MAX)
      throw engine::ValueError("year or month out of range");
    return interval_json(rd::_month_span(static_cast<int>(year), static_cast<int>(month)));
  });
});

engine_probe::ProbeRegistration session_overlaps_fn("session_overlaps", [](const Json& args, ProbeContext&) {
  const Json& session = engine_probe::arg_value(args, "session_date");
  const Json& interval = engine_probe::arg_value(args, "interval");
  std::optional<std::array<std::int64_t, 3>> date;
  // A null session date leaves the optional empty and is still handed to session_overlaps. For an
  // array only the shape is checked, three integers, so [2024, 13, 40] reaches the engine as it
  // stands.
  if (!session.is_null()) {
    if (!session.is_array() || session.size() != 3 || !session[0].is_number_integer() ||
        !session[1].is_number_integer() || !session[2].is_number_integer())
      throw engine_probe::BadArgument("session_date must be [year, month, day] or null");
    date = {session[0].get<std::int64_t>(), session[1].get<std::int64_t>(), session[2].get<std::int64_t>()};
  }
  if (!interval.is_array() || interval.size() != 2) throw engine_probe::BadArgument("interval must be [start, end]");
  // Each end must be a strict date text, but their order is not compared here, so a reversed
  // interval also gets through to the engine.
  const rd::Interval iv{date_arg(interval[0], "interval"), date_arg(interval[1], "interval")};
  return typed([&] { return Json(rd::session_overlaps(date, iv)); });
});

}  // namespace
