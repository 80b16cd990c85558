// The whole content of a SQLite database as plain values, for checks that
// an operation changed nothing: two dumps compare equal only when every
// table (the schema itself, as "sqlite_master", included) holds the same
// rows.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/sqlite_compat.hpp"

namespace testsupport {

/// Table name to its rows, each row one line of typed values ("NULL", an
/// integer, "r:" and a real, "t:" and a text, "x:" and a blob in hex),
/// sorted (tables without a row id have no order of their own). Virtual
/// tables are seen through their shadow tables. Reads through `conn` only;
/// database errors reach the caller.
using TableDump = std::map<std::string, std::vector<std::string>>;
TableDump dump_tables(core::Connection& conn);

/// The tables whose rows differ between two dumps (or that only one holds),
/// by name: what a failed "nothing changed" check shows.
std::vector<std::string> changed_tables(const TableDump& before, const TableDump& after);

}  // namespace testsupport
