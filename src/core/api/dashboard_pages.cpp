/*
 * Serves two HTML pages from templates compiled into the program. The dashboard handler takes the
 * extras held in the application state, runs them through render_dashboard and gives the result to
 * page(), which adds a nonce; the indexing template goes to page() as it is. Substitution happens
 * on each request, so extras set after registration appear on the next load.
 */
#include "core/api/dashboard_pages.hpp"

#include "common/logging.hpp"
#include "common/net/page_headers.hpp"
#include "common/pytext.hpp"

namespace core::api {

namespace {
#include "core/api/page_templates.inc"

std::shared_ptr<spdlog::logger> logger() {
  static auto log = common::named_logger(LOGGER_NAME);
  return log;
}

// Continues behind each match, so a marker inside the inserted value is not expanded again: "A"
// replaced by "AA" in "xAy" gives "xAAy". An empty marker must return early, because find would
// match it at the same position forever.
void replace_all(std::string& page, const std::string& marker, const std::string& value) {
  if (marker.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = page.find(marker, from)) != std::string::npos; from = at + marker.size()) {
    out.append(page, from, at - from);
    out += value;
  }
  out.append(page, from, std::string::npos);
  page = std::move(out);
}

// Each reply carries a nonce of its own, which the page's inline blocks
// carry too (see common/net/page_headers.hpp).
common::net::Response page(std::string_view html) {
  const std::string nonce = common::net::page_nonce();
  return common::net::html_page(common::net::with_nonce(html, nonce), nonce);
}

}  // namespace

const std::string_view _DASHBOARD_HTML = dashboard_page;
const std::string_view _INDEXING_HTML = indexing_page;

std::string render_dashboard(const DashboardExtras* extras) {
  std::string page(_DASHBOARD_HTML);
  if (extras == nullptr) return page;
  // Entries apply in turn to the same page, so a marker brought in by an earlier value can still
  // be replaced by a later entry.
  for (const auto& [marker, extra] : *extras) {
    std::string value;
    if (const auto* text = std::get_if<std::string>(&extra)) {
      value = *text;
    } else {
      const auto& make = std::get<std::function<std::string()>>(extra);
      try {
        // Calling an empty std::function would throw; here it counts as empty text, which removes
        // the marker.
        value = make ? make() : std::string();
      } catch (const std::exception& e) {
        logger()->warn("dashboard_extras[{}] callable raised: {}", common::py_repr(marker), e.what());
        continue;
      }
    }
    replace_all(page, marker, value);
  }
  return page;
}

void register_dashboard_pages(CoreApp& app) {
  Route dashboard{.method = "GET", .path = "/dashboard", .name = "dashboard", .page_shell = true};
  dashboard.plain = [](RouteCall& call) -> Reply {
    const auto extras = call.app.state().dashboard_extras.get();
    return page(render_dashboard(extras.get()));
  };
  app.add_route(std::move(dashboard));

  Route indexing{.method = "GET", .path = "/dashboard/indexing", .name = "dashboard_indexing", .page_shell = true};
  indexing.plain = [](RouteCall&) -> Reply { return page(_INDEXING_HTML); };
  app.add_route(std::move(indexing));
}

}  // namespace core::api
