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
// The report is written once the install has committed; a run stopped
// before it wrote the file has its report row in the live file, and the
// next start writes the file from it (write_missing_reports). No whole backup, report or folder of
// a finished run is ever deleted. Two kinds of folder are: one whose run
// ended (its folder lock is free) before its backup was whole (no backup,
// or one beside its hot journal, as a kill during the backup leaves it),
// and a new backup byte-identical to the newest failed run's, which is
// dropped with its folder while the earlier folder serves the run, so a
// database that cannot be recovered does not add a full copy at every
// launch.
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
// In a run folder whose original is a file set aside unread: its bytes are
// the user's alone, so no clean-up of unfinished runs takes the folder.
inline constexpr std::string_view set_aside_file_name = "set-aside";
// In a run folder set aside whose rows a start could not carry (a full
// disk, say) and went on with a new database reporting the file alone: a
// later start carries them while that database holds nothing saved.
inline constexpr std::string_view carry_failed_file_name = "carry-failed";

// Points in a run where tests act as another process would. `installed`:
// the report's row is in the live file (the install committed, or the row
// of a file set aside was added) and report.json is not yet written.
// `side_files_set_aside`: the -journal, -wal and -shm files of a file SQLite
// cannot read are in its run folder (linked, or moved where there are no
// hard links) and the file itself is not yet. `setting_aside`: the file has
// moved into its run folder and the live names of its side files are not
// yet gone.
enum class RunPoint { backed_up, candidate_ready, installing, installed, side_files_set_aside, setting_aside };

// Told of the points of every run that is given no observer of its own; the
// program's test build stops itself at one. Set before any database opens.
void set_run_point_observer(std::function<void(RunPoint)> observer);

Result<void> run_recovery(kit::sqlite::Connection& live, const std::filesystem::path& database_path,
                          std::int64_t source_version);
Result<void> run_recovery(kit::sqlite::Connection& live, const std::filesystem::path& database_path,
                          std::int64_t source_version, const std::function<void(RunPoint)>& at);

// The backup a run makes of the live file at `target`: every page, then one
// self-contained file (journal_mode DELETE). Not yet flushed.
Result<void> backup_live(kit::sqlite::Connection& live, const std::filesystem::path& target);

// The steps that make a migrated or rebuilt copy a candidate for the live
// file at `database_path`: fingerprints refreshed, the profile sequence
// raised, then the column check and the full validation (spared for a
// `validated` copy whose refresh rewrote nothing).
Result<void> finish_candidate(kit::sqlite::Connection& candidate, const std::filesystem::path& database_path,
                              bool validated = false);

// The file SQLite opens for `database_path`: every symbolic link followed,
// as SQLite's own open follows them, to where the file is or is made. Its
// side files are beside it.
std::filesystem::path file_opened_for(const std::filesystem::path& database_path);

// A file at the database path that SQLite cannot read as a database at all
// (text, random bytes, a bare header): moved byte for byte into a new run
// folder as its original.sqlite3 (any -journal, -wal and -shm files beside
// it go along), so that a new database can start in its place (through a
// link, the file it names on the run folder's file system, the link left).
// Its
// `set-aside` mark holds `cause` (SQLite's words) and which file it is (device,
// inode, birth time where kept). Gives the folder.
Result<std::filesystem::path> set_aside_unreadable_file(const std::filesystem::path& database_path,
                                                        std::string_view cause = {});
// What a start killed while it set a file aside left, made whole before
// anything opens the database path. Once the file had moved: the live names
// of side files it left beside no database, each the same file as its name
// in a run folder marked set aside, are removed, so that no new database
// takes them or writes into them as its own. Before the file moved: the side
// files in the run folder whose mark names the file still there go back (a
// link's extra name goes), and the folder once only its mark is left.
Result<void> finish_setting_aside(const std::filesystem::path& database_path);
// The end of that run once the new database is prepared: the rows the
// file's pages still hold carried into it, with their report; or, when its
// pages give no table, or the carry fails (a full disk, say; the folder is
// then marked `carry-failed`), the report of the file alone: source version
// 0, the new database's counts and one issue naming the file, what SQLite
// found wrong with it and why its rows are not there. A failed carry whose
// mark cannot be made leaves the folder with no report, for a later start. In report.json and in
// recovery_reports, with the marker and the recovery status.
Result<void> report_unreadable_file(kit::sqlite::Connection& db, const std::filesystem::path& database_path,
                                    const std::filesystem::path& run, std::string_view cause);

// The carry of a file set aside that an earlier start did not finish, run
// again: the newest run folder marked set aside, with its original, that
// either has no report (the start stopped before it wrote one, and no row of
// the live file names it) or is marked `carry-failed` (no row naming it is a
// carried one), and that no other process holds. It is carried only while
// the live file holds nothing saved (the rows a new database starts with,
// the Default profile as a start makes it, and any report rows, which the
// carry keeps but for the folder's own), and not over anything another
// process saves after that judgement; the report a failed carry left is
// then replaced. Beside
// anything saved since, its rows are never carried: a folder with no report
// is reported alone, and a failed carry's mark is dropped.
Result<void> resume_set_aside_carry(kit::sqlite::Connection& live, const std::filesystem::path& database_path);

// The report.json of every earlier run that the live file holds the report
// row of while its folder holds no report: a run stopped after its install
// committed and before it wrote the file. Written from the row, as the run
// would have written it, into the run folder the row names, and only when
// that is a run folder of this database's `Recovery` holding its backup and
// no other process holds it.
Result<void> write_missing_reports(kit::sqlite::Connection& live, const std::filesystem::path& database_path);

// Every page of `source`'s main database into `destination`'s, in one step.
Result<void> copy_database(kit::sqlite::Connection& source, kit::sqlite::Connection& destination);

// Replaces every recovery table of the live database with the candidate's
// content in one transaction, unless the live data version moved.
Result<void> install_recovery_candidate(kit::sqlite::Connection& live, kit::sqlite::Connection& candidate,
                                        std::int64_t change_counter, const std::function<void(RunPoint)>& at = {});

}  // namespace ilvo::models::recovery
