/*
 * Turns a SQLite database into sorted text lines per table and compares two such dumps.
 * `dump_tables` reads the schema and then the tables it lists, `lines` and `cell` turn the rows
 * into text, and `changed_tables` names the differences.
 */
#include "support/db_dump.hpp"

#include <algorithm>
#include <cstdio>

namespace testsupport {

namespace {

// The prefixes keep equal-looking values of different types apart: integer 1 gives "1", text "1"
// gives "t:1" and real 1.0 gives "r:1".
std::string cell(const core::Value& v) {
  using Type = core::Value::Type;
  switch (v.type()) {
    case Type::null:
      return "NULL";
    case Type::integer:
      return std::to_string(v.as_int());
    case Type::real: {
      char text[32];
      // 17 significant digits are enough to tell any two different finite doubles apart.
      std::snprintf(text, sizeof text, "r:%.17g", v.as_double());
      return text;
    }
    case Type::text:
      return "t:" + v.as_text();
    case Type::blob: {
      std::string out = "x:";
      for (const unsigned char c : v.as_blob().bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
      }
      return out;
    }
  }
  return {};
}

std::vector<std::string> lines(const std::vector<core::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? " | " : "") + cell(row[i]);
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TableDump dump_tables(core::Connection& conn) {
  TableDump dump;
  // The schema table does not list itself, so the loop below would not reach it.
  dump["sqlite_master"] = lines(conn.query("SELECT type, name, tbl_name, sql FROM sqlite_master"));
  // A virtual table's rows live in its shadow tables, which are dumped; its
  // module need not be loaded here.
  for (const auto& table : conn.query("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                      "coalesce(sql, '') NOT LIKE 'CREATE VIRTUAL TABLE%'")) {
    const std::string& name = table[0].as_text();
    std::string quoted;
    // A quote inside a quoted SQL name has to be doubled: `a"b` becomes `"a""b"`.
    for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    dump[name] = lines(conn.query("SELECT * FROM \"" + quoted + "\""));
  }
  return dump;
}

std::vector<std::string> changed_tables(const TableDump& before, const TableDump& after) {
  std::vector<std::string> out;
  // This pass finds changed and dropped tables, the next one only added tables, so no name appears
  // twice.
  for (const auto& [name, rows] : before) {
    const auto it = after.find(name);
    if (it == after.end() || it->second != rows) out.push_back(name);
  }
  for (const auto& [name, rows] : after)
    if (!before.contains(name)) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testsupport
