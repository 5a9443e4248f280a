// ilvo-models with the switches that make it fail on purpose, for tests
// only: ILVO_MODELS_RUNTIME_FAIL_SIGINT_SETUP=1 fails the runtime's SIGINT
// set-up; ILVO_MODELS_KILL_AFTER_INSTALL=1 kills the process (SIGKILL) once
// a database recovery run's report row is in the live file and before its
// report.json is written; ILVO_MODELS_KILL_WHILE_INSTALLING=1 kills it once
// a run's install has begun and before it commits;
// ILVO_MODELS_KILL_WHILE_SETTING_ASIDE=1 kills it once a file SQLite cannot
// read has moved into its run folder and before the live names of its side
// files are gone; ILVO_MODELS_KILL_AFTER_SIDE_FILES_SET_ASIDE=1 once its side
// files are in the folder and before the file itself moves.
//
// ILVO_MODELS_KILL_AT_STEP=N kills it at its N-th step (from 1). The steps
// of a start are the same at every start from the same files: each write,
// truncate, sync and delete SQLite does (just before it and just after it
// returns: two steps) and each point of a recovery run. An unstopped run
// with ILVO_MODELS_COUNT_STEPS=<file> writes to that file, when it ends,
// one line per step it took, in order, naming its kind ("write
// ilvo-data.sqlite3-wal before", "run point installing"), so a test learns
// their range and can aim at every kind.
//
// The shipped program reads none of them.
#include <sqlite3.h>  // the types only: the functions come from the library kit loads

#include <dlfcn.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brask/ollama/runtime.h"
#include "ilvo/models/entry.h"
#include "ilvo/models/recovery/run.h"
#include "kit/sys/write_signals.h"

namespace {

bool switched_on(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

// ---------------------------------------------------------------- steps

std::mutex steps_mutex;
std::uint64_t steps_taken = 0;
std::uint64_t kill_at_step = 0;  // 0: never
bool naming_steps = false;
std::vector<std::string> step_kinds;  // of each step taken, when naming them

void step(std::string_view kind) {
  std::lock_guard lock(steps_mutex);
  if (++steps_taken == kill_at_step) std::raise(SIGKILL);
  if (naming_steps) step_kinds.emplace_back(kind);
}

void file_step(const char* operation, std::string_view file, const char* side) {
  step(std::string(operation) + " " + std::string(file) + " " + side);
}

// A VFS over SQLite's own "unix" one that takes a step on each side of
// every call that changes a file; every other call goes straight through.
// Its file is the unix file, placed right after this header.
struct StepFile {
  sqlite3_file base;
  const char* name;  // the file's own name, or what kind of file it is
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_vfs* unix_vfs = nullptr;

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<StepFile*>(f)->real(); }
const sqlite3_io_methods& real_methods(sqlite3_file* f) { return *real_of(f)->pMethods; }
const char* name_of(sqlite3_file* f) { return reinterpret_cast<StepFile*>(f)->name; }

int step_close(sqlite3_file* f) { return real_methods(f).xClose(real_of(f)); }
int step_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  return real_methods(f).xRead(real_of(f), out, n, at);
}
int step_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  file_step("write", name_of(f), "before");
  const int rc = real_methods(f).xWrite(real_of(f), in, n, at);
  file_step("write", name_of(f), "after");
  return rc;
}
int step_truncate(sqlite3_file* f, sqlite3_int64 size) {
  file_step("truncate", name_of(f), "before");
  const int rc = real_methods(f).xTruncate(real_of(f), size);
  file_step("truncate", name_of(f), "after");
  return rc;
}
int step_sync(sqlite3_file* f, int flags) {
  file_step("sync", name_of(f), "before");
  const int rc = real_methods(f).xSync(real_of(f), flags);
  file_step("sync", name_of(f), "after");
  return rc;
}
int step_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_methods(f).xFileSize(real_of(f), size); }
int step_lock(sqlite3_file* f, int level) { return real_methods(f).xLock(real_of(f), level); }
int step_unlock(sqlite3_file* f, int level) { return real_methods(f).xUnlock(real_of(f), level); }
int step_check_reserved_lock(sqlite3_file* f, int* out) { return real_methods(f).xCheckReservedLock(real_of(f), out); }
int step_file_control(sqlite3_file* f, int op, void* arg) { return real_methods(f).xFileControl(real_of(f), op, arg); }
int step_sector_size(sqlite3_file* f) { return real_methods(f).xSectorSize(real_of(f)); }
int step_device_characteristics(sqlite3_file* f) { return real_methods(f).xDeviceCharacteristics(real_of(f)); }
int step_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_methods(f).xShmMap(real_of(f), page, size, extend, out);
}
int step_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_methods(f).xShmLock(real_of(f), offset, n, flags);
}
void step_shm_barrier(sqlite3_file* f) { real_methods(f).xShmBarrier(real_of(f)); }
int step_shm_unmap(sqlite3_file* f, int remove) { return real_methods(f).xShmUnmap(real_of(f), remove); }
int step_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real_methods(f).xFetch(real_of(f), at, n, out);
}
int step_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real_methods(f).xUnfetch(real_of(f), at, p); }

// One table per version of the methods, so SQLite asks a file for no more
// than its unix file has.
sqlite3_io_methods step_methods[3];

// A file's name without its folder (a run folder's is new at each start).
const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int step_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<StepFile*>(f);
  const bool named = name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL));
  file->name = named ? base_name(name) : "temporary-file";
  sqlite3_file* real = file->real();
  real->pMethods = nullptr;
  const int rc = unix_vfs->xOpen(unix_vfs, name, real, flags, out_flags);
  // SQLite closes a file whose methods are set even when its open failed.
  f->pMethods = nullptr;
  if (const auto* methods = real->pMethods) {
    const int version = methods->iVersion < 1 ? 1 : methods->iVersion > 3 ? 3 : methods->iVersion;
    f->pMethods = &step_methods[version - 1];
  }
  return rc;
}

int step_delete(sqlite3_vfs*, const char* name, int sync_folder) {
  file_step("delete", base_name(name), "before");
  const int rc = unix_vfs->xDelete(unix_vfs, name, sync_folder);
  file_step("delete", base_name(name), "after");
  return rc;
}

sqlite3_vfs step_vfs;

// Made the default VFS of the libsqlite3 kit loads (the same soname, so the
// same library in this process), before any database opens.
bool install_step_vfs() {
  void* library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!library) return false;
  auto find = reinterpret_cast<decltype(&::sqlite3_vfs_find)>(::dlsym(library, "sqlite3_vfs_find"));
  auto add = reinterpret_cast<decltype(&::sqlite3_vfs_register)>(::dlsym(library, "sqlite3_vfs_register"));
  if (!find || !add || !(unix_vfs = find("unix"))) return false;
  for (int v = 0; v < 3; ++v)
    step_methods[v] = sqlite3_io_methods{v + 1,
                                         step_close,
                                         step_read,
                                         step_write,
                                         step_truncate,
                                         step_sync,
                                         step_file_size,
                                         step_lock,
                                         step_unlock,
                                         step_check_reserved_lock,
                                         step_file_control,
                                         step_sector_size,
                                         step_device_characteristics,
                                         step_shm_map,
                                         step_shm_lock,
                                         step_shm_barrier,
                                         step_shm_unmap,
                                         step_fetch,
                                         step_unfetch};
  step_vfs = *unix_vfs;
  step_vfs.pNext = nullptr;
  step_vfs.zName = "ilvo-steps";
  step_vfs.szOsFile = static_cast<int>(sizeof(StepFile)) + unix_vfs->szOsFile;
  step_vfs.xOpen = step_open;
  step_vfs.xDelete = step_delete;
  return add(&step_vfs, 1) == SQLITE_OK;
}

const char* run_point_name(ilvo::models::recovery::RunPoint point) {
  using ilvo::models::recovery::RunPoint;
  switch (point) {
    case RunPoint::backed_up:
      return "backed_up";
    case RunPoint::candidate_ready:
      return "candidate_ready";
    case RunPoint::installing:
      return "installing";
    case RunPoint::installed:
      return "installed";
    case RunPoint::side_files_set_aside:
      return "side_files_set_aside";
    case RunPoint::setting_aside:
      return "setting_aside";
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  kit::sys::ignore_write_signals();
  using ilvo::models::recovery::RunPoint;
  std::optional<RunPoint> kill_at;
  if (switched_on("ILVO_MODELS_KILL_AFTER_INSTALL"))
    kill_at = RunPoint::installed;
  else if (switched_on("ILVO_MODELS_KILL_WHILE_INSTALLING"))
    kill_at = RunPoint::installing;
  else if (switched_on("ILVO_MODELS_KILL_WHILE_SETTING_ASIDE"))
    kill_at = RunPoint::setting_aside;
  else if (switched_on("ILVO_MODELS_KILL_AFTER_SIDE_FILES_SET_ASIDE"))
    kill_at = RunPoint::side_files_set_aside;
  const char* at_step = std::getenv("ILVO_MODELS_KILL_AT_STEP");
  const char* count_to = std::getenv("ILVO_MODELS_COUNT_STEPS");
  const bool stepping = at_step || count_to;
  if (at_step) kill_at_step = std::strtoull(at_step, nullptr, 10);
  if (stepping && !install_step_vfs()) {
    std::fputs("Could not count the steps: SQLite's unix VFS is not reachable\n", stderr);
    return 70;
  }
  naming_steps = count_to != nullptr;
  if (kill_at || stepping)
    ilvo::models::recovery::set_run_point_observer([kill_at](RunPoint point) {
      step(std::string("run point ") + run_point_name(point));
      if (point == kill_at) std::raise(SIGKILL);
    });
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = ilvo::models::models_main_exit_code(args, [](brask::local::ollama::RuntimeSettings& settings) {
    settings.fail_sigint_setup = switched_on("ILVO_MODELS_RUNTIME_FAIL_SIGINT_SETUP");
  });
  if (count_to) {
    std::ofstream out(count_to);
    std::lock_guard lock(steps_mutex);
    for (const auto& kind : step_kinds) out << kind << "\n";
  }
  return code;
}
