// The table `project_operations`: one row per requested change to watching
// and indexing (attach, rescan, watch, relocate, stop), kept as history.
// This module owns the table's definition, its row type and every
// statement on it.
//
// Functions take the caller's open connection and let the driver's errors
// through; only those that say so commit. Stateless.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite_compat.hpp"

namespace engine::projects {

/// CREATE TABLE and CREATE INDEX of the table (IF NOT EXISTS), as one script.
extern const std::string_view OPERATIONS_TABLE_SQL;

/// One row, every column as stored.
struct OperationRow {
  std::string operation_id;
  std::string project_id;
  std::string action;
  std::string state;
  std::string project_path;
  std::optional<std::string> previous_path;
  std::optional<bool> watcher_started;
  std::optional<std::string> error_message;
  std::string requested_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
};

/// Inserts a 'queued' row (requested_at by default). Does not commit.
void insert_queued(core::Connection& conn, std::string_view operation_id, std::string_view project_id,
                   std::string_view action, std::string_view project_path,
                   std::optional<std::string_view> previous_path);
/// The row of an operation.
std::optional<OperationRow> operation(core::Connection& conn, std::string_view operation_id);
/// The most recently inserted operation of a project (by rowid).
std::optional<OperationRow> latest_operation(core::Connection& conn, std::string_view project_id);
/// The most recently inserted operation of every project, by project id.
std::map<std::string, OperationRow> latest_operations(core::Connection& conn);
/// Operations that a stop of the runtime cut off ('queued' or 'running'),
/// in the order they were asked for, made 'queued' again so that they run
/// once more (every action can be repeated). Does not commit.
std::vector<OperationRow> requeue_pending_after_restart(core::Connection& conn);
/// 'running' with started_at now. Does not commit.
void mark_running(core::Connection& conn, std::string_view operation_id);
/// A final state with watcher_started, error_message and completed_at now.
/// Does not commit.
void mark_finished(core::Connection& conn, std::string_view operation_id, std::string_view state,
                   std::optional<bool> watcher_started, std::optional<std::string_view> error_message);

/// The eight-key summary of a row that the project routes answer:
/// operation_id, action, state, watcher_started, error_message,
/// requested_at, started_at, completed_at.
nlohmann::ordered_json operation_summary(const OperationRow& row);

}  // namespace engine::projects
