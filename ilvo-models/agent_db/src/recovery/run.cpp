#include "ilvo/models/recovery/run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ilvo/models/agent/maintenance.h"
#include "ilvo/models/agent/migrations.h"
#include "ilvo/models/agent/schema.h"
#include "ilvo/models/recovery/integrity.h"
#include "ilvo/models/recovery/rebuild.h"
#include "ilvo/models/recovery/repair.h"
#include "ilvo/models/recovery/report.h"
#include "ilvo/models/recovery/salvage.h"
#include "ilvo/models/recovery/tables.h"
#include "kit/json/reader.h"
#include "kit/json/writer.h"
#include "kit/uuid/uuid.h"

namespace ilvo::models::recovery {

namespace {

namespace fs = std::filesystem;
using kit::sqlite::Connection;

// An operating-system error, naming the file it concerns.
Error path_error(const fs::path& path, std::error_code code) {
  return Error::message(path.string() + ": " + code.message());
}
Error errno_error(const fs::path& path, int code = errno) {
  return path_error(path, std::error_code(code, std::generic_category()));
}

// Flushes `fd` (of `path`) to stable storage and closes it.
Result<void> flush_and_close(int fd, const fs::path& path) {
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(errno_error(path, saved));
  return {};
}

// Flushes a file or folder to stable storage.
Result<void> sync_path(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(path));
  return flush_and_close(fd, path);
}

// mkdir -p with mode 0700 for every folder it creates.
Result<void> make_private_folders(const fs::path& path) {
  fs::path built;
  for (const auto& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_error(built));
  }
  return {};
}

Result<void> write_all(int fd, const fs::path& path, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return std::unexpected(errno_error(path, saved));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Creates a file that must not exist yet (0600) with `text` and flushes it.
// The file gets its name only once it is whole and flushed, so a process
// killed part-way leaves no file rather than an empty or cut one that
// would pass for written; where the file system has no unnamed files, it
// is written in place.
Result<void> write_new_file(const fs::path& path, std::string_view text) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int unnamed =
      ::access("/proc/self/fd", F_OK) == 0 ? ::open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600) : -1;
  if (unnamed >= 0) {
    if (auto r = write_all(unnamed, path, text); !r) return r;
    if (::fsync(unnamed) != 0) {
      const int saved = errno;
      ::close(unnamed);
      return std::unexpected(errno_error(path, saved));
    }
    // linkat refuses an existing name: create-new, as O_EXCL.
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
    const int rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    const int saved = errno;
    ::close(unnamed);
    if (rc != 0) return std::unexpected(errno_error(path, saved));
    return {};
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error(path));
  if (auto r = write_all(fd, path, text); !r) return r;
  return flush_and_close(fd, path);
}

Result<void> touch_marker(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error(path));
  return flush_and_close(fd, path);
}

std::function<void(RunPoint)>& run_point_observer() {
  static std::function<void(RunPoint)> observer;
  return observer;
}

void notify(const std::function<void(RunPoint)>& at, RunPoint point) {
  if (at) at(point);
}

Result<std::int64_t> data_version(Connection& db) {
  auto v = db.query_one<std::int64_t>("PRAGMA data_version");
  if (!v) return std::unexpected(recovery_error(v.error()));
  return v->value_or(0);
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return fa.eof() && fb.eof();
}

// An exclusive lock on a run folder, held while the run lasts: a folder
// whose lock another process holds is a run in progress, never a failed one.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { release(); }

  // Nothing when the folder cannot be opened or another holds its lock.
  static std::optional<FolderLock> try_take(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      ::close(fd);
      return std::nullopt;
    }
    FolderLock lock;
    lock.fd_ = fd;
    return lock;
  }

 private:
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

bool is_run_folder_name(const std::string& name) {
  return name.size() == 36 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

// Run folders of runs that ended (no process holds their lock) before their
// backup was whole, killed part-way through it: no backup at all, or one
// beside its hot journal. They hold nothing of the user's that the live
// file does not, and are removed.
void remove_unfinished_backups(const fs::path& recovery) {
  std::error_code ec;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(recovery, ec), end; !ec && it != end; it.increment(ec))
    if (is_run_folder_name(it->path().filename().string()) && it->is_directory(ec)) folders.push_back(it->path());
  for (const auto& folder : folders) {
    const fs::path backup = folder / backup_file_name;
    if (fs::exists(folder / report_file_name, ec) || fs::exists(folder / set_aside_file_name, ec)) continue;
    const bool whole = fs::exists(backup, ec) && !fs::exists(backup.string() + "-journal", ec) &&
                       !fs::exists(backup.string() + "-wal", ec);
    if (whole || ec) continue;
    auto lock = FolderLock::try_take(folder);
    if (!lock) continue;  // a run in progress
    fs::remove_all(folder, ec);
  }
}

// The newest earlier run folder, when that run failed before its report,
// is not in progress in another process (its lock is then taken into
// `lock`) and holds the same backup bytes.
std::optional<fs::path> failed_twin(const fs::path& recovery, const fs::path& fresh, FolderLock& lock) {
  std::error_code ec;
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  for (fs::directory_iterator it(recovery, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() == fresh || !it->is_directory(ec)) continue;
    const auto time = fs::last_write_time(it->path() / backup_file_name, ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (!newest || time > newest_time) {
      newest = it->path();
      newest_time = time;
    }
  }
  if (!newest || fs::exists(*newest / report_file_name, ec)) return std::nullopt;
  auto taken = FolderLock::try_take(*newest);
  if (!taken) return std::nullopt;
  // Its report may have been written between the look and the lock.
  if (fs::exists(*newest / report_file_name, ec) || ec) return std::nullopt;
  if (!same_bytes(*newest / backup_file_name, fresh / backup_file_name)) return std::nullopt;
  lock = std::move(*taken);
  return newest;
}

// `Recovery` beside the database file.
Result<fs::path> recovery_folder_of(const fs::path& database_path) {
  const fs::path data = database_path.parent_path();
  if (data.empty()) return std::unexpected(Error::message("Database recovery needs a data directory"));
  return data / recovery_folder_name;
}

// A new run's folder in `recovery`, made private with its parents.
Result<fs::path> make_run_folder(const fs::path& recovery) {
  if (auto r = make_private_folders(recovery); !r) return std::unexpected(r.error());
  fs::path run = recovery / kit::uuid::new_v4().to_string();
  if (::mkdir(run.c_str(), 0700) != 0) return std::unexpected(errno_error(run));
  return run;
}

// `each` of the first column of every row `st` gives, as text, in order.
Result<void> for_each_text(kit::sqlite::Statement& st, const std::function<Result<void>(std::string&&)>& each) {
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(recovery_error(more.error()));
    if (!*more) return {};
    auto text = st.get<std::string>(0);
    if (!text) return std::unexpected(recovery_error(text.error()));
    if (auto r = each(std::move(*text)); !r) return r;
  }
}

// A run's report.json, flushed with its folder and the recovery folder.
Result<void> write_run_report(const fs::path& run, const RecoveryReport& report) {
  if (auto r = write_new_file(run / report_file_name, report.to_indented()); !r) return r;
  if (auto r = sync_path(run, true); !r) return r;
  return sync_path(run.parent_path(), true);
}

struct Candidate {
  Connection db;
  bool validated = false;  // the migrated copy, which passed the validation
};

// Migrate a copy; else rebuild row by row. Gives the candidate.
Result<Candidate> build_candidate(Connection& source, const fs::path& database_path, std::int64_t version,
                                  std::vector<RecoveryIssue>& issues) {
  auto user_tables = has_user_tables(source);
  if (!user_tables) return std::unexpected(recovery_error(user_tables.error()));
  if (*user_tables) {
    auto copy = open_memory_database();
    if (!copy) return std::unexpected(copy.error());
    if (auto r = copy_database(source, *copy); !r) return std::unexpected(r.error());
    if (agent::migrate_schema(*copy, database_path.string()) && conform_to_current_schema(*copy) &&
        validate_database_integrity(*copy))
      return Candidate{std::move(*copy), true};
  }
  auto fresh = open_reference_database();
  if (!fresh) return std::unexpected(fresh.error());
  if (auto r = rebuild_from_backup(*fresh, source, version, issues); !r) return std::unexpected(r.error());
  return Candidate{std::move(*fresh), false};
}

Result<std::vector<std::pair<std::string, std::int64_t>>> count_rows(Connection& db) {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (std::string_view table : recovery_tables) {
    if (table == "recovery_reports") continue;
    auto n = db.query_one<std::int64_t>(fmt::format("SELECT count(*) FROM {}", quote_identifier(table)));
    if (!n) return std::unexpected(recovery_error(n.error()));
    counts.emplace_back(std::string(table), n->value_or(0));
  }
  return counts;
}

// The candidate holds the recovery tables alone: any other table or view
// (a user's table the migrated copy carried) stays only in the backup, as
// in a rebuild.
Result<void> drop_other_objects(Connection& candidate) {
  std::vector<std::pair<std::string, std::string>> others;
  {
    auto st = candidate.prepare(
        "SELECT type, name FROM sqlite_schema WHERE type IN ('view', 'table') AND name NOT LIKE 'sqlite_%' ORDER BY "
        "type DESC");
    if (!st) return std::unexpected(recovery_error(st.error()));
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(recovery_error(more.error()));
      if (!*more) break;
      auto type = st->get<std::string>(0);
      auto name = st->get<std::string>(1);
      if (!type || !name) return std::unexpected(recovery_error(!type ? type.error() : name.error()));
      if (*type == "view" || !is_recovery_table(*name)) others.emplace_back(std::move(*type), std::move(*name));
    }
  }
  for (const auto& [type, name] : others)
    if (auto r = candidate.execute_batch(fmt::format("DROP {} {}", type, quote_identifier(name))); !r)
      return std::unexpected(recovery_error(r.error()));
  return {};
}

// A file in WAL mode keeps its page size: the candidate takes the live
// file's before its pages are copied.
Result<void> match_page_size(Connection& candidate, Connection& live) {
  auto wanted = live.query_one<std::int64_t>("PRAGMA page_size");
  auto have = candidate.query_one<std::int64_t>("PRAGMA page_size");
  if (!wanted || !have) return std::unexpected(recovery_error(!wanted ? wanted.error() : have.error()));
  if (wanted->value_or(0) == have->value_or(0)) return {};
  if (auto r = candidate.execute_batch(fmt::format("PRAGMA page_size = {}; VACUUM", wanted->value_or(4096))); !r)
    return std::unexpected(recovery_error(r.error()));
  return {};
}

}  // namespace

Result<void> backup_live(Connection& live, const fs::path& target) {
  auto file = Connection::open(target.string(), {.read_only = false, .create = true, .uri = false, .no_mutex = true});
  if (!file) return std::unexpected(recovery_error(file.error()));
  auto backup = kit::sqlite::Backup::begin(*file, live);
  if (!backup) return std::unexpected(recovery_error(backup.error()));
  for (;;) {
    auto done = backup->step(100);
    if (!done) return std::unexpected(recovery_error(done.error()));
    if (*done) break;
  }
  if (auto r = backup->finish(); !r) return std::unexpected(recovery_error(r.error()));
  // The copy took the live file's WAL mode; a backup is one self-contained
  // file, which no reader later gives -wal and -shm files.
  auto mode = file->query_one<std::string>("PRAGMA journal_mode = DELETE");
  if (!mode) return std::unexpected(recovery_error(mode.error()));
  return {};
}

Result<void> finish_candidate(Connection& candidate, const fs::path& database_path, bool validated) {
  const std::int64_t before = candidate.total_changes();
  if (auto r = agent::refresh_fingerprints_in_transaction(candidate); !r) return r;
  // A validated copy whose refresh rewrote no row is the copy validated:
  // the counters raised below are no row of any table the validation reads.
  const bool unchanged = validated && candidate.total_changes() == before;
  if (auto r = raise_profile_sequence(candidate, database_path); !r) return r;
  if (auto r = agent::validate_schema_columns(candidate, database_path.string()); !r) return r;
  if (unchanged) return {};
  return validate_database_integrity(candidate);
}

namespace {

constexpr std::array<std::string_view, 3> side_file_suffixes{"-journal", "-wal", "-shm"};

// Which file `path` (`file` its lstat) is: its device and inode, then its
// birth time where the file system keeps one. An inode number freed (the
// user removed the file) is soon given to a new file, at the same path
// even; the birth time tells the two apart.
std::string file_identity(const fs::path& path, const struct stat& file) {
  std::string identity =
      fmt::format("{} {}", static_cast<unsigned long long>(file.st_dev), static_cast<unsigned long long>(file.st_ino));
  struct statx born {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &born) == 0 && (born.stx_mask & STATX_BTIME))
    identity += fmt::format(" {} {}", static_cast<long long>(born.stx_btime.tv_sec), born.stx_btime.tv_nsec);
  return identity;
}

// A set-aside mark: SQLite's words, then (after a NUL) which file was set
// aside.
std::string set_aside_mark(std::string_view cause, const fs::path& path, const struct stat& file) {
  std::string mark(cause);
  mark += '\0';
  mark += file_identity(path, file);
  return mark;
}

// Whether the mark of `folder` names the file at `path`.
bool mark_names(const fs::path& folder, const fs::path& path, const struct stat& file) {
  std::ifstream in(folder / set_aside_file_name, std::ios::binary);
  std::string cause, identity;
  if (!std::getline(in, cause, '\0') || !std::getline(in, identity) || identity.empty()) return false;
  return identity == file_identity(path, file);
}

// A start stopped while it set the file at `database_path` aside, before the
// file itself moved, left its run folder holding side files only: hard
// links to the live ones, or (where there are no hard links) the side files
// themselves, moved ahead. Each goes back beside its file, a link's extra
// name goes, and the folder with its mark once nothing else is in it; so
// this start sets the file aside whole, its log with it. Only a folder whose
// mark names this very file, with no original and no report, is touched,
// and a side file whose live name has another file is left where it is.
// `database_path` names the file `path` (`file` its lstat), through links.
Result<void> put_back_side_files(const fs::path& database_path, const fs::path& path, const struct stat& file) {
  auto recovery = recovery_folder_of(database_path);
  if (!recovery) return std::unexpected(recovery.error());
  std::error_code ec;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(*recovery, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const fs::path& folder = it->path();
    struct stat st {};
    if (!is_run_folder_name(folder.filename().string()) || !fs::exists(folder / set_aside_file_name, entry_ec) ||
        ::lstat((folder / backup_file_name).c_str(), &st) == 0 || errno != ENOENT ||
        fs::exists(folder / report_file_name, entry_ec) || entry_ec || !mark_names(folder, path, file))
      continue;
    folders.push_back(folder);
  }
  for (const auto& folder : folders) {
    for (std::string_view suffix : side_file_suffixes) {
      const std::string kept = (folder / backup_file_name).string() + std::string(suffix);
      const std::string live = path.string() + std::string(suffix);
      struct stat copy {
      }, here{};
      if (::lstat(kept.c_str(), &copy) != 0) continue;
      if (::lstat(live.c_str(), &here) == 0) {
        if (here.st_dev == copy.st_dev && here.st_ino == copy.st_ino && ::unlink(kept.c_str()) != 0)
          return std::unexpected(errno_error(kept));
      } else if (errno == ENOENT) {
        if (::rename(kept.c_str(), live.c_str()) != 0) return std::unexpected(errno_error(kept));
      }
    }
    if (auto r = sync_path(path.parent_path(), true); !r) return r;
    std::vector<std::string> left;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      left.push_back(it->path().filename().string());
    if (ec || left != std::vector<std::string>{std::string(set_aside_file_name)}) continue;
    if (::unlink((folder / set_aside_file_name).c_str()) != 0 || ::rmdir(folder.c_str()) != 0)
      return std::unexpected(errno_error(folder));
  }
  if (folders.empty()) return {};
  return sync_path(*recovery, true);
}

}  // namespace

fs::path file_opened_for(const fs::path& database_path) {
  fs::path path = database_path;
  // SQLite's own limit on the links it follows.
  for (int links = 0; links < 100; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

Result<fs::path> set_aside_unreadable_file(const fs::path& database_path, std::string_view cause) {
  auto recovery = recovery_folder_of(database_path);
  if (!recovery) return std::unexpected(recovery.error());
  auto made = make_run_folder(*recovery);
  if (!made) return std::unexpected(made.error());
  const fs::path& run = *made;
  const fs::path backup = run / backup_file_name;
  // Through a link, the file SQLite refused, with its side files beside it,
  // is the one set aside, and the link is left to the new database; a file
  // on another file system than the run folder, or in a folder this process
  // cannot change, cannot be renamed into it, and the link itself is set
  // aside.
  fs::path path = file_opened_for(database_path);
  struct stat file {
  }, folder{};
  if (::lstat(path.c_str(), &file) != 0 || ::stat(run.c_str(), &folder) != 0 || file.st_dev != folder.st_dev ||
      ::access(path.parent_path().c_str(), W_OK) != 0) {
    path = database_path;
    if (::lstat(path.c_str(), &file) != 0) return std::unexpected(errno_error(path));
  }
  // Marked first: a start killed before the report leaves a folder that
  // later runs keep.
  // It holds what SQLite found wrong, for a later start that carries the
  // rows this one did not get to, and which file it is, for a start that
  // finds this one stopped before the file moved.
  if (auto r = write_new_file(run / set_aside_file_name, set_aside_mark(cause, path, file)); !r)
    return std::unexpected(r.error());
  // A rename or a hard link keeps every byte and needs no room on the disk.
  // A journal left beside the new database would be taken for its own, and
  // a log left beside no database is deleted by the next open with the
  // transactions it committed: so each side file is linked into the folder
  // before the file moves (moved ahead of it where the filesystem has no
  // hard links), and its live name goes only once the file is there.
  std::vector<std::string> linked;  // live names of side files linked
  std::vector<std::string> moved;   // side files moved ahead
  auto undo = [&] {
    for (const auto& from : linked) (void)::unlink((backup.string() + from.substr(path.native().size())).c_str());
    for (const auto& from : moved)
      (void)::rename((backup.string() + from.substr(path.native().size())).c_str(), from.c_str());
  };
  for (std::string_view suffix : side_file_suffixes) {
    const std::string from = path.string() + std::string(suffix);
    const std::string to = backup.string() + std::string(suffix);
    if (::access(from.c_str(), F_OK) != 0) continue;
    if (::link(from.c_str(), to.c_str()) == 0) {
      linked.push_back(from);
      continue;
    }
    const int code = errno;
    const bool no_hard_links =
        code == EPERM || code == ENOTSUP || code == EOPNOTSUPP || code == EMLINK || code == ENOSYS;
    if (!no_hard_links || ::rename(from.c_str(), to.c_str()) != 0) {
      const int failed = no_hard_links ? errno : code;
      undo();
      return std::unexpected(errno_error(from, failed));
    }
    moved.push_back(from);
  }
  notify(run_point_observer(), RunPoint::side_files_set_aside);
  if (::rename(path.c_str(), backup.c_str()) != 0) {
    const int failed = errno;
    undo();
    return std::unexpected(errno_error(path, failed));
  }
  notify(run_point_observer(), RunPoint::setting_aside);
  for (const auto& from : linked)
    if (::unlink(from.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(from));
  if (auto r = sync_path(run, true); !r) return std::unexpected(r.error());
  if (auto r = sync_path(*recovery, true); !r) return std::unexpected(r.error());
  if (auto r = sync_path(path.parent_path(), true); !r) return std::unexpected(r.error());
  return run;
}

Result<void> finish_setting_aside(const fs::path& database_path) {
  // Where a set-aside start found the file and its side files: through the
  // links the path is, or left.
  const fs::path path = file_opened_for(database_path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return put_back_side_files(database_path, path, st);
  if (errno != ENOENT) return {};
  std::vector<std::pair<std::string, struct stat>> left;
  for (std::string_view suffix : side_file_suffixes)
    if (::lstat((path.string() + std::string(suffix)).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      left.emplace_back(std::string(suffix), st);
  if (left.empty()) return {};
  auto recovery = recovery_folder_of(database_path);
  if (!recovery) return std::unexpected(recovery.error());
  std::error_code ec;
  for (fs::directory_iterator it(*recovery, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const fs::path& folder = it->path();
    if (!is_run_folder_name(folder.filename().string()) || !fs::exists(folder / set_aside_file_name, entry_ec))
      continue;
    for (const auto& [suffix, live] : left) {
      struct stat kept {};
      const std::string name = (folder / backup_file_name).string() + suffix;
      if (::lstat(name.c_str(), &kept) != 0 || kept.st_dev != live.st_dev || kept.st_ino != live.st_ino) continue;
      const std::string from = path.string() + suffix;
      if (::unlink(from.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(from));
    }
  }
  return sync_path(path.parent_path(), true);
}

namespace {

// Why a set-aside file's rows are not in the new database, when they are not.
enum class NotCarried {
  no_table,  // its pages give no table at all
  failed,    // the carry stopped on an error, given beside
  saved,     // the new database held something saved before its rows could be carried
};

// How a failed carry's reason ends while a later start may still carry it,
// and once it never will.
constexpr std::string_view carried_later =
    ", and a later start carries them while nothing is saved in the new database";
constexpr std::string_view never_carried = ", and were not carried later, as the new database held saved data first";

std::string set_aside_reason(const fs::path& database_path, std::string_view cause,
                             std::optional<NotCarried> not_carried = std::nullopt, std::string_view failure = {}) {
  std::string what = "the rows its pages still hold were carried into a new database";
  if (not_carried) {
    what = "a new database was started";
    if (*not_carried == NotCarried::failed)
      what += fmt::format("; the rows its pages still hold could not be carried ({}){}", failure, carried_later);
    else if (*not_carried == NotCarried::saved)
      what += "; the rows its pages still hold were not carried, as the new database held saved data first";
  }
  return fmt::format(
      "{} could not be read as an SQLite database ({}); its bytes are kept unchanged in the original backup and {}",
      database_path.string(), cause, what);
}

// The new database's content the rows of a set-aside file replace once
// carried, with the live file's data version it was read at.
struct CarryCandidate {
  Connection db;
  RecoveryReport report;
  std::int64_t change_counter = 0;
};

// Every report row of `live` but those naming `run`'s report, added to
// `candidate` in their order: the records of other runs (of a new database
// that was itself set aside and carried, say) stay beside the rows that
// replace the live file's.
Result<void> keep_other_reports(Connection& live, Connection& candidate, const fs::path& run) {
  auto st = live.prepare(
      "SELECT report_json FROM recovery_reports WHERE NOT (json_valid(report_json) AND "
      "json_extract(report_json, '$.report_path') IS ?1) ORDER BY id");
  if (!st) return std::unexpected(recovery_error(st.error()));
  if (auto r = st->bind(1, (run / report_file_name).string()); !r) return std::unexpected(recovery_error(r.error()));
  return for_each_text(*st, [&](std::string&& text) -> Result<void> {
    if (auto r = candidate.execute("INSERT INTO recovery_reports (report_json) VALUES (?1)", text); !r)
      return std::unexpected(recovery_error(r.error()));
    return {};
  });
}

// The rows the set-aside file's pages still hold, rebuilt as from any
// backup, with the live file's other report rows and their own report's
// row. Nothing when its pages give no table at all; then the new database
// stays empty. `change_counter` is the live file's data version read
// before whatever judged it may be replaced: a write by another process
// after that, during the salvage say, stops the install.
Result<std::optional<CarryCandidate>> build_carry_candidate(Connection& live, const fs::path& database_path,
                                                            const fs::path& run, std::string_view cause,
                                                            std::int64_t change_counter) {
  // An original or log that cannot be read through now (its permissions, a
  // descriptor limit, a failing disk) fails the carry, which a later start
  // that can read them makes: never a file without its log's last
  // transactions, nor one taken to give no table.
  auto salvaged = salvage_unreadable_file(run / backup_file_name);
  if (!salvaged) return std::unexpected(salvaged.error());
  if (!*salvaged) return std::nullopt;
  auto& [salvage, version] = **salvaged;
  auto candidate = open_reference_database();
  if (!candidate) return std::unexpected(candidate.error());
  std::vector<RecoveryIssue> issues;
  issues.push_back(RecoveryIssue::for_table("sqlite_schema", RecoveryIssue::Action::quarantined_table,
                                            set_aside_reason(database_path, cause)));
  const PageReading pages{salvage.lost, salvage.highest};
  if (auto r = rebuild_from_backup(*candidate, salvage.db, version, issues, &pages); !r)
    return std::unexpected(r.error());
  if (auto r = finish_candidate(*candidate, database_path); !r) return std::unexpected(r.error());
  auto counts = count_rows(*candidate);
  if (!counts) return std::unexpected(counts.error());
  RecoveryReport report{version,
                        agent::current_schema_version,
                        (run / backup_file_name).string(),
                        (run / report_file_name).string(),
                        std::move(*counts),
                        std::move(issues)};
  if (auto r = touch_marker(run.parent_path() / marker_file_name); !r) return std::unexpected(r.error());
  if (auto r = keep_other_reports(live, *candidate, run); !r) return std::unexpected(r.error());
  if (auto r = candidate->execute("INSERT INTO recovery_reports (report_json) VALUES (?1)", report.to_compact()); !r)
    return std::unexpected(recovery_error(r.error()));
  return CarryCandidate{std::move(*candidate), std::move(report), change_counter};
}

// The report of a file set aside whose rows were not carried, its row added
// to the new database as it stands: source version 0.
Result<RecoveryReport> report_set_aside_alone(Connection& db, const fs::path& database_path, const fs::path& run,
                                              std::string_view cause, NotCarried why, std::string_view failure = {}) {
  auto counts = count_rows(db);
  if (!counts) return std::unexpected(counts.error());
  std::vector<RecoveryIssue> issues;
  issues.push_back(RecoveryIssue::for_table("sqlite_schema", RecoveryIssue::Action::quarantined_table,
                                            set_aside_reason(database_path, cause, why, failure)));
  RecoveryReport report{0,
                        agent::current_schema_version,
                        (run / backup_file_name).string(),
                        (run / report_file_name).string(),
                        std::move(*counts),
                        std::move(issues)};
  if (auto r = touch_marker(run.parent_path() / marker_file_name); !r) return std::unexpected(r.error());
  if (auto r = db.execute("INSERT INTO recovery_reports (report_json) VALUES (?1)", report.to_compact()); !r)
    return std::unexpected(recovery_error(r.error()));
  return report;
}

// The run's report, in report.json and as the recovery status, once its row
// is in the live file.
Result<void> finish_set_aside_report(Connection& db, const fs::path& run, const RecoveryReport& report) {
  notify(run_point_observer(), RunPoint::installed);
  if (auto r = write_run_report(run, report); !r) return r;
  return load_recovery_status(db);
}

}  // namespace

namespace {

Result<bool> holds_nothing_saved(Connection& live);

// report_unreadable_file over the live file as it was at `change_counter`.
Result<void> carry_unreadable_file(Connection& db, const fs::path& database_path, const fs::path& run,
                                   std::string_view cause, std::int64_t change_counter) {
  // Whatever stops the carrying of its rows before they are installed, the
  // new database still starts: the file stays set aside, byte for byte, and
  // the report says so. Once installed, the carried report is the run's, as
  // after any run's install.
  auto built = build_carry_candidate(db, database_path, run, cause, change_counter);
  Result<void> installed;
  if (built && *built) {
    installed = install_recovery_candidate(db, (*built)->db, (*built)->change_counter, run_point_observer());
    if (installed) return finish_set_aside_report(db, run, (*built)->report);
  }
  // Another process saved something while the file was read: its rows are
  // never carried over that, and no later start tries. Judged by the rows,
  // not the data version: a write that failed on this connection (a full
  // disk part-way through the copy) moves that too.
  const bool saved_meanwhile = built && *built && !installed && !holds_nothing_saved(db).value_or(true);
  if ((built && !*built) || saved_meanwhile) {
    auto alone = report_set_aside_alone(db, database_path, run, cause,
                                        saved_meanwhile ? NotCarried::saved : NotCarried::no_table);
    if (!alone) return std::unexpected(alone.error());
    return finish_set_aside_report(db, run, *alone);
  }
  // A carry that failed (a full disk, say) is marked before its report: a
  // later start carries the rows while the new database holds nothing saved.
  // An empty file needs no room on a full disk, but it needs an inode (and
  // some file systems refuse even that when full): unmarked, the folder is
  // left with no report, which a later start carries (or, once anything is
  // saved, reports) as one stopped before its install, rather than a report
  // promising a carry no start would make. The new database starts anyway.
  if (!touch_marker(run / carry_failed_file_name)) return load_recovery_status(db);
  const std::string failure = (!built ? built.error() : installed.error()).render_for_stderr();
  auto alone = report_set_aside_alone(db, database_path, run, cause, NotCarried::failed, failure);
  if (!alone) return std::unexpected(alone.error());
  return finish_set_aside_report(db, run, *alone);
}

}  // namespace

Result<void> report_unreadable_file(Connection& db, const fs::path& database_path, const fs::path& run,
                                    std::string_view cause) {
  auto change_counter = data_version(db);
  if (!change_counter) return std::unexpected(change_counter.error());
  return carry_unreadable_file(db, database_path, run, cause, *change_counter);
}

namespace {

// The rows of `table` in `db`, each its stored columns' values in rowid order.
Result<std::vector<RowValues>> table_rows(Connection& db, std::string_view table) {
  auto columns = stored_columns(db, table);
  if (!columns) return std::unexpected(columns.error());
  auto st = db.prepare(fmt::format("SELECT {} FROM {} ORDER BY rowid", *columns, quote_identifier(table)));
  if (!st) return std::unexpected(recovery_error(st.error()));
  std::vector<RowValues> rows;
  if (auto r = for_each_row(*st,
                            [&](RowValues&& row) -> Result<void> {
                              rows.push_back(std::move(row));
                              return {};
                            });
      !r)
    return std::unexpected(r.error());
  return rows;
}

// Whether the live file holds nothing saved: every recovery table holds the
// very rows a new database starts with, but for the Default profile as a
// start makes it (any uuid, made at any time) and the report rows: they are
// this program's records of its runs, nothing the user saved, and a carry
// keeps them. Row counts are compared first, so a file of years of data
// costs no more than counting it.
Result<bool> holds_nothing_saved(Connection& live) {
  auto fresh = open_reference_database();
  if (!fresh) return std::unexpected(fresh.error());
  for (std::string_view table : recovery_tables) {
    if (table == "recovery_reports") continue;
    const std::string count = "SELECT count(*) FROM " + quote_identifier(table);
    auto here = live.query_one<std::int64_t>(count);
    auto there = fresh->query_one<std::int64_t>(count);
    if (!here || !there) return std::unexpected(recovery_error(!here ? here.error() : there.error()));
    const std::int64_t have = here->value_or(-1), want = there->value_or(-1);
    if (table == "session_profiles" && have == want + 1) {
      // The Default profile a start adds: equal to one made at its time.
      auto made = live.query_one<std::int64_t>("SELECT max(created_at) FROM session_profiles");
      if (!made) return std::unexpected(recovery_error(made.error()));
      auto reference = open_reference_database();
      if (!reference) return std::unexpected(reference.error());
      const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(made->value_or(0)));
      if (auto r = agent::ensure_default_profile(*reference, at); !r) return std::unexpected(r.error());
      auto mine = table_rows(live, table);
      if (!mine) return std::unexpected(mine.error());
      auto theirs = table_rows(*reference, table);
      if (!theirs) return std::unexpected(theirs.error());
      for (auto* rows : {&*mine, &*theirs})
        for (auto& row : *rows) row.erase("uuid");
      if (*mine != *theirs) return false;
      continue;
    }
    if (have != want) return false;
    if (have == 0) continue;
    auto mine = table_rows(live, table);
    if (!mine) return std::unexpected(mine.error());
    auto theirs = table_rows(*fresh, table);
    if (!theirs) return std::unexpected(theirs.error());
    if (*mine != *theirs) return false;
  }
  return true;
}

// The source version of each report row of the live file naming `report`.
Result<std::vector<std::int64_t>> reports_naming(Connection& live, const fs::path& report) {
  auto st = live.prepare(
      "SELECT coalesce(json_extract(report_json, '$.source_version'), -1) FROM recovery_reports WHERE "
      "json_valid(report_json) AND json_extract(report_json, '$.report_path') = ?1");
  if (!st) return std::unexpected(recovery_error(st.error()));
  if (auto r = st->bind(1, report.string()); !r) return std::unexpected(recovery_error(r.error()));
  std::vector<std::int64_t> versions;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(recovery_error(more.error()));
    if (!*more) break;
    auto version = st->get<std::int64_t>(0);
    versions.push_back(version ? *version : -1);
  }
  return versions;
}

// Removes a run folder's carry-failed mark: no later start carries it.
Result<void> drop_carry_mark(const fs::path& run) {
  const fs::path mark = run / carry_failed_file_name;
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(mark));
  return sync_path(run, true);
}

// `text` in place of the file at `path`, written whole under another name
// first: a start stopped part-way leaves the old file or the new, never none.
Result<void> replace_file(const fs::path& path, std::string_view text) {
  const fs::path next = path.string() + ".new";
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(next));
  if (auto r = write_new_file(next, text); !r) return r;
  if (::rename(next.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(next.c_str());
    return std::unexpected(errno_error(path, saved));
  }
  return sync_path(path.parent_path(), true);
}

// Whether a report's issues promised the carry, now reworded to say no
// start makes it.
bool reword_carry_promise(kit::json::Value& report) {
  bool reworded = false;
  if (!report.is_object()) return false;
  if (auto* issues = report.as_object().find("issues"); issues && issues->is_array())
    for (auto& issue : issues->as_array()) {
      auto* reason = issue.is_object() ? issue.as_object().find("reason") : nullptr;
      if (!reason || !reason->is_string() || !reason->as_string().ends_with(carried_later)) continue;
      std::string& words = reason->as_string();
      words.replace(words.size() - carried_later.size(), carried_later.size(), never_carried);
      reworded = true;
    }
  return reworded;
}

// A failed carry that no start will make now (something was saved first):
// its report, row and report.json, says so instead of promising the carry,
// before the mark goes. A start stopped part-way does it again: the row's
// wording is changed once, and report.json is always written from the row.
// With no row naming the folder (a copy of the user's own database put
// back, or a row a later run could not keep), report.json alone tells of
// it, and is reworded in place.
Result<void> give_up_failed_carry(Connection& live, const fs::path& run) {
  const fs::path report = run / report_file_name;
  auto st = live.prepare(
      "SELECT id, report_json FROM recovery_reports WHERE json_valid(report_json) AND "
      "json_extract(report_json, '$.report_path') = ?1 ORDER BY id DESC LIMIT 1");
  if (!st) return std::unexpected(recovery_error(st.error()));
  if (auto r = st->bind(1, report.string()); !r) return std::unexpected(recovery_error(r.error()));
  auto found = st->step();
  if (!found) return std::unexpected(recovery_error(found.error()));
  std::optional<std::int64_t> id;
  std::string text;
  if (*found) {
    auto row_id = st->get<std::int64_t>(0);
    auto row_text = st->get<std::string>(1);
    if (!row_id || !row_text) return std::unexpected(recovery_error(!row_id ? row_id.error() : row_text.error()));
    id = *row_id;
    text = std::move(*row_text);
  } else if (std::ifstream in(report, std::ios::binary); in) {
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (auto r = st->reset(); !r) return std::unexpected(recovery_error(r.error()));
  kit::json::Value written;
  kit::json::Error e;
  if (!text.empty() && kit::json::parse(text, written, e) && written.is_object()) {
    const bool reworded = reword_carry_promise(written);
    if (id && reworded) {
      if (auto r = live.execute("UPDATE recovery_reports SET report_json = ?1 WHERE id = ?2",
                                kit::json::to_compact(written), *id);
          !r)
        return std::unexpected(recovery_error(r.error()));
      if (auto r = load_recovery_status(live); !r) return r;
    }
    if (id || reworded)
      if (auto r = replace_file(report, kit::json::to_indented(written)); !r) return r;
  }
  return drop_carry_mark(run);
}

// The carry of a folder whose earlier carry failed, over the new database
// that start left with its report alone. The report it replaces goes before
// the install: a start stopped in between writes it again from its row and
// carries again, and one stopped after the install writes the new report
// from the new row.
Result<void> carry_again(Connection& live, const fs::path& database_path, const fs::path& run, std::string_view cause,
                         std::int64_t change_counter) {
  auto built = build_carry_candidate(live, database_path, run, cause, change_counter);
  if (!built) return std::unexpected(built.error());
  if (!*built) return drop_carry_mark(run);
  const fs::path report = run / report_file_name;
  std::optional<std::string> replaced;
  if (std::ifstream in(report, std::ios::binary); in) replaced = std::string(std::istreambuf_iterator<char>(in), {});
  if (::unlink(report.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(report));
  if (auto r = sync_path(run, true); !r) return r;
  if (auto r = install_recovery_candidate(live, (*built)->db, (*built)->change_counter, run_point_observer()); !r) {
    // As it was; a report that cannot be put back is written from its row
    // at the next start.
    if (replaced && write_new_file(report, *replaced)) (void)sync_path(run, true);
    return r;
  }
  if (auto r = finish_set_aside_report(live, run, (*built)->report); !r) return r;
  return drop_carry_mark(run);
}

}  // namespace

Result<void> resume_set_aside_carry(Connection& live, const fs::path& database_path) {
  auto recovery = recovery_folder_of(database_path);
  if (!recovery) return std::unexpected(recovery.error());
  std::error_code ec;
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  for (fs::directory_iterator it(*recovery, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const fs::path& folder = it->path();
    if (!is_run_folder_name(folder.filename().string()) || !it->is_directory(entry_ec)) continue;
    if (!fs::exists(folder / set_aside_file_name, entry_ec) || !fs::exists(folder / backup_file_name, entry_ec) ||
        (fs::exists(folder / report_file_name, entry_ec) && !fs::exists(folder / carry_failed_file_name, entry_ec)) ||
        entry_ec)
      continue;
    const auto time = fs::last_write_time(folder / set_aside_file_name, entry_ec);
    if (entry_ec || (newest && time <= newest_time)) continue;
    newest = folder;
    newest_time = time;
  }
  if (!newest) return {};
  const fs::path& run = *newest;
  const fs::path report = run / report_file_name;
  const bool failed_before = fs::exists(run / carry_failed_file_name, ec);
  // Read before the live file is judged to hold nothing saved: whatever
  // another process saves from then on stops the install of the rows.
  auto change_counter = data_version(live);
  if (!change_counter) return std::unexpected(change_counter.error());
  auto named = reports_naming(live, report);
  if (!named) return std::unexpected(named.error());
  if (!failed_before) {
    // A row naming it: its install committed, and only its report.json is
    // missing (written from that row).
    if (!named->empty()) return {};
  } else if (std::any_of(named->begin(), named->end(), [](std::int64_t v) { return v != 0; })) {
    // The carry of an earlier start committed; its report is written from its row.
    return drop_carry_mark(run);
  }
  auto empty = holds_nothing_saved(live);
  if (!empty) return std::unexpected(empty.error());
  auto lock = FolderLock::try_take(run);
  if (!lock) return {};  // another process carries it
  if (!failed_before && fs::exists(report, ec)) return {};
  std::string cause;
  {
    std::ifstream marker(run / set_aside_file_name, std::ios::binary);
    std::getline(marker, cause, '\0');
  }
  if (cause.empty()) cause = "file is not a database";
  if (!*empty) {
    // Anything saved since it was set aside: that start went on without its
    // rows (or an older build left the folder), and they are never carried
    // over what came after. A folder never reported is reported now.
    if (failed_before) return give_up_failed_carry(live, run);
    auto alone = report_set_aside_alone(live, database_path, run, cause, NotCarried::saved);
    if (!alone) return std::unexpected(alone.error());
    return finish_set_aside_report(live, run, *alone);
  }
  if (failed_before) return carry_again(live, database_path, run, cause, *change_counter);
  return carry_unreadable_file(live, database_path, run, cause, *change_counter);
}

Result<void> write_missing_reports(Connection& live, const fs::path& database_path) {
  auto recovery_folder = recovery_folder_of(database_path);
  if (!recovery_folder) return std::unexpected(recovery_folder.error());
  const fs::path& recovery = *recovery_folder;
  // The run folders without a report, by the report path a row would name.
  std::map<std::string, fs::path> unreported;
  std::error_code ec;
  for (fs::directory_iterator it(recovery, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!is_run_folder_name(it->path().filename().string()) || !it->is_directory(entry_ec)) continue;
    if (fs::exists(it->path() / report_file_name, entry_ec) || entry_ec) continue;
    if (!fs::exists(it->path() / backup_file_name, entry_ec) || entry_ec) continue;
    unreported.emplace((it->path() / report_file_name).string(), it->path());
  }
  if (unreported.empty()) return {};
  // The newest row naming a folder is the one its run wrote.
  std::map<fs::path, kit::json::Value> reports;
  {
    auto st = live.prepare("SELECT report_json FROM recovery_reports ORDER BY id");
    if (!st) return std::unexpected(recovery_error(st.error()));
    auto read = for_each_text(*st, [&](std::string&& text) -> Result<void> {
      kit::json::Value report;
      kit::json::Error e;
      if (!kit::json::parse(text, report, e)) return {};
      const auto* report_path = report.find("report_path");
      const auto* backup_path = report.find("backup_path");
      if (!report_path || !report_path->is_string() || !backup_path || !backup_path->is_string()) return {};
      auto folder = unreported.find(report_path->as_string());
      if (folder == unreported.end() || backup_path->as_string() != (folder->second / backup_file_name).string())
        return {};
      reports.insert_or_assign(folder->second, std::move(report));
      return {};
    });
    if (!read) return read;
  }
  for (const auto& [folder, report] : reports) {
    // A folder another process holds is a run still going; it writes its own.
    auto lock = FolderLock::try_take(folder);
    if (!lock) continue;
    if (auto r = write_new_file(folder / report_file_name, kit::json::to_indented(report)); !r) {
      if (fs::exists(folder / report_file_name, ec)) continue;  // written meanwhile
      return r;
    }
    if (auto r = sync_path(folder, true); !r) return r;
  }
  return sync_path(recovery, true);
}

Result<void> copy_database(Connection& source, Connection& destination) {
  auto backup = kit::sqlite::Backup::begin(destination, source);
  if (!backup) return std::unexpected(recovery_error(backup.error()));
  const Error busy = Error::message(
      "Database backup is busy. Close other database users and restart Ilvo. The original database is unchanged.");
  auto done = backup->step(-1);
  auto finished = backup->finish();
  if (!done) {
    if (done.error().busy() || done.error().locked()) return std::unexpected(busy);
    return std::unexpected(recovery_error(done.error()));
  }
  if (!*done) return std::unexpected(busy);
  if (!finished) return std::unexpected(recovery_error(finished.error()));
  return {};
}

Result<void> install_recovery_candidate(Connection& live, Connection& candidate, std::int64_t change_counter,
                                        const std::function<void(RunPoint)>& at) {
  if (auto r = drop_other_objects(candidate); !r) return r;
  if (auto r = match_page_size(candidate, live); !r) return r;
  // Every page of the live file is replaced by the candidate's (which holds
  // the current schema's very statements), so the live file's own pages
  // are never read: a damaged live file takes the candidate as a sound one
  // does. The copy is set up outside the transaction (SQLite refuses it
  // inside one) and runs inside it, after the change counter is compared
  // under the write lock; it commits that transaction itself.
  auto copy = kit::sqlite::Backup::begin(live, candidate);
  if (!copy) return std::unexpected(recovery_error(copy.error()));
  if (auto r = live.execute_batch("BEGIN IMMEDIATE"); !r)
    return std::unexpected(Error::message("Could not begin Ilvo schema update: " + r.error().to_string()));
  auto version = data_version(live);
  if (!version || *version != change_counter) {
    (void)copy->finish();
    (void)live.execute_batch("ROLLBACK");
    if (!version) return std::unexpected(version.error());
    return std::unexpected(
        Error::message("Database changed during recovery. Restart Ilvo to retry with the latest "
                       "data. The original database is unchanged."));
  }
  notify(at, RunPoint::installing);
  auto done = copy->step(-1);
  auto finished = copy->finish();
  Result<void> result;
  if (!done)
    result = std::unexpected(Error::message("Could not commit Ilvo schema update: " + done.error().to_string()));
  else if (!*done)
    result = std::unexpected(Error::message("Could not commit Ilvo schema update: pages remain to be copied"));
  else if (!finished)
    result = std::unexpected(Error::message("Could not commit Ilvo schema update: " + finished.error().to_string()));
  // The connection still counts its own BEGIN as open: a failed copy was
  // rolled back by its finish, and this ends the transaction either way.
  if (live.in_transaction()) (void)live.execute_batch(result ? "COMMIT" : "ROLLBACK");
  return result;
}

void set_run_point_observer(std::function<void(RunPoint)> observer) { run_point_observer() = std::move(observer); }

Result<void> run_recovery(Connection& live, const fs::path& database_path, std::int64_t source_version) {
  return run_recovery(live, database_path, source_version, run_point_observer());
}

Result<void> run_recovery(Connection& live, const fs::path& database_path, std::int64_t source_version,
                          const std::function<void(RunPoint)>& at) {
  auto change_counter = data_version(live);
  if (!change_counter) return std::unexpected(change_counter.error());
  auto recovery_folder = recovery_folder_of(database_path);
  if (!recovery_folder) return std::unexpected(recovery_folder.error());
  const fs::path& recovery = *recovery_folder;
  remove_unfinished_backups(recovery);
  auto made = make_run_folder(recovery);
  if (!made) return std::unexpected(made.error());
  fs::path run = std::move(*made);
  auto run_lock = FolderLock::try_take(run);
  if (!run_lock) return std::unexpected(errno_error(run));
  if (auto r = backup_live(live, run / backup_file_name); !r) {
    // No half-written backup, nor its folder, is left behind.
    run_lock.reset();
    std::error_code ignored;
    fs::remove_all(run, ignored);
    return r;
  }
  FolderLock twin_lock;
  if (auto twin = failed_twin(recovery, run, twin_lock)) {
    std::error_code ec;
    fs::remove_all(run, ec);
    if (ec) return std::unexpected(path_error(run, ec));
    run = *twin;
    *run_lock = std::move(twin_lock);
  }
  const fs::path backup_path = run / backup_file_name;
  if (auto r = sync_path(backup_path, false); !r) return r;
  if (auto r = sync_path(run, true); !r) return r;
  notify(at, RunPoint::backed_up);

  auto source =
      Connection::open(backup_path.string(), {.read_only = true, .create = false, .uri = false, .no_mutex = true});
  if (!source) return std::unexpected(recovery_error(source.error()));
  if (auto r = agent::configure_connection(*source); !r) return std::unexpected(recovery_error(r.error()));
  std::vector<RecoveryIssue> issues;
  auto built = build_candidate(*source, database_path, source_version, issues);
  if (!built) return std::unexpected(built.error());
  auto* candidate = &built->db;
  if (auto r = finish_candidate(*candidate, database_path, built->validated); !r) return r;

  if (!issues.empty()) {
    if (auto r = touch_marker(recovery / marker_file_name); !r) return r;
    if (auto r = sync_path(recovery, true); !r) return r;
  }
  auto counts = count_rows(*candidate);
  if (!counts) return std::unexpected(counts.error());
  RecoveryReport report{source_version,       agent::current_schema_version,
                        backup_path.string(), (run / report_file_name).string(),
                        std::move(*counts),   std::move(issues)};
  if (auto r = candidate->execute("INSERT INTO recovery_reports (report_json) VALUES (?1)", report.to_compact()); !r)
    return std::unexpected(recovery_error(r.error()));
  notify(at, RunPoint::candidate_ready);
  if (auto r = install_recovery_candidate(live, *candidate, *change_counter, at); !r) return r;
  notify(at, RunPoint::installed);
  // Written once its content is in the live file: a run that installed
  // nothing leaves no report saying what it kept.
  if (auto r = write_run_report(run, report); !r) return r;
  if (auto r = sync_path(recovery.parent_path(), true); !r) return r;
  return load_recovery_status(live);
}

}  // namespace ilvo::models::recovery
