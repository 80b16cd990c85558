// One route table answered by the loop both servers use: the first route
// whose pattern and method match serves; otherwise the methods of the
// patterns that matched make a 405, and none a 404.
#include "common/net/routing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using common::net::match_route;
using common::net::RoutePattern;

struct Row {
  std::string method;
  RoutePattern pattern;
};

const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {"GET", RoutePattern("/projects/{id}")},
      {"POST", RoutePattern("/projects/{id}")},
      {"DELETE", RoutePattern("/projects/{id}")},
      {"GET", RoutePattern("/projects/active")},  // shadowed by the first row
      {"POST", RoutePattern("/files/{rest:path}")},
      {"PUT", RoutePattern("/files/{rest:path}")},
      {"PUT", RoutePattern("/files/{name}")},  // a second PUT is named once
  };
  return rows;
}

TEST(MatchRoute, FirstMatchServesAndOtherMethodsAreAllowed) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::size_t> index;
    const char* param;    // the first value taken from the path
    const char* allowed;  // without a route
  } cases[] = {
      {"GET", "/projects/p1", 0, "p1", ""},
      {"DELETE", "/projects/p%201", 2, "p 1", ""},
      {"GET", "/projects/active", 0, "active", ""},
      {"PATCH", "/projects/p1", std::nullopt, nullptr, "GET, POST, DELETE"},
      {"GET", "/files/a", std::nullopt, nullptr, "POST, PUT"},
      {"PUT", "/files/a/b.txt", 5, "a/b.txt", ""},
      {"GET", "/nowhere", std::nullopt, nullptr, ""},
      {"GET", "/projects", std::nullopt, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto found = match_route(
        table().size(), c.method, c.path, [](std::size_t i) -> const std::string& { return table()[i].method; },
        [](std::size_t i) -> const RoutePattern& { return table()[i].pattern; });
    EXPECT_EQ(found.index, c.index);
    EXPECT_EQ(found.allowed, c.allowed);
    if (c.param) {
      ASSERT_FALSE(found.params.empty());
      EXPECT_EQ(found.params.front().second, c.param);
    } else {
      EXPECT_TRUE(found.params.empty());
    }
  }
}

}  // namespace
