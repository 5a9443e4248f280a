// The recovery run: the only way an older or damaged agent database changes
// shape. The live file is backed up into a new run folder under
// `Recovery`, a candidate is built in memory (a migrated copy of the backup,
// else a row-by-row rebuild), validated, reported, and installed into the
// live file in one transaction unless another connection wrote meanwhile.
//
//   <data>/Recovery/                      0700
//   <data>/Recovery/<uuid>/               0700, one per run
//   <data>/Recovery/<uuid>/original.sqlite3
//   <data>/Recovery/<uuid>/report.json    0600, create-new
//   <data>/Recovery/preserve-browser-storage   0600, once any run had issues
//
// No backup, report or folder is ever deleted, with one exception: a new
// backup byte-identical to the newest run folder's, where that run never
// wrote its report (it failed), is dropped with its folder and the earlier
// folder serves the run, so a database that cannot be recovered does not
// add a full copy at every launch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "ilvo/models/error.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::recovery {

inline constexpr std::string_view recovery_folder_name = "Recovery";
inline constexpr std::string_view backup_file_name = "original.sqlite3";
inline constexpr std::string_view report_file_name = "report.json";
inline constexpr std::string_view marker_file_name = "preserve-browser-storage";

// Points in a run where tests act as another process would.
enum class RunPoint { backed_up, candidate_ready, installing };

Result<void> run_recovery(kit::sqlite::Connection& live, const std::filesystem::path& database_path,
                          std::int64_t source_version);
Result<void> run_recovery(kit::sqlite::Connection& live, const std::filesystem::path& database_path,
                          std::int64_t source_version, const std::function<void(RunPoint)>& at);

// The backup a run makes of the live file at `target`: every page, then one
// self-contained file (journal_mode DELETE). Not yet flushed.
Result<void> backup_live(kit::sqlite::Connection& live, const std::filesystem::path& target);

// The steps that make a migrated or rebuilt copy a candidate for the live
// file at `database_path`: fingerprints refreshed, the profile sequence
// raised, then the column check and the full validation.
Result<void> finish_candidate(kit::sqlite::Connection& candidate, const std::filesystem::path& database_path);

// Every page of `source`'s main database into `destination`'s, in one step.
Result<void> copy_database(kit::sqlite::Connection& source, kit::sqlite::Connection& destination);

// Replaces every recovery table of the live database with the candidate's
// content in one transaction, unless the live data version moved.
Result<void> install_recovery_candidate(kit::sqlite::Connection& live, kit::sqlite::Connection& candidate,
                                        std::int64_t change_counter, const std::function<void(RunPoint)>& at = {});

}  // namespace ilvo::models::recovery
