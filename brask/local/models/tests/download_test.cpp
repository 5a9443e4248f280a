/*
 * Runs the downloader against a local HTTPS hub and checks the messages, the sequence of progress
 * reports and what is left in the folder. The hub and its source file are shared by the whole
 * suite, while each test gets its own folder, settings and list of events. A test first gives the
 * hub its routes as JSON, then calls run() with a request whose size and digest belong to the good
 * body, so any other body must fail. Clocks are replaced by fixed or stepping ones, which makes
 * the number of reports predictable. The throttle also has a test of its own that needs no hub.
 */
#include "brask/local/models/download.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "kit/hash/sha256.h"
#include "kit/sys/file_lock.h"
#include "kit/sys/process.h"
#include "peers/model_hub.h"
#include "peers/temp_dir.h"
#include "test_support/eventually.h"
#include "test_support/run_process.h"

namespace fs = std::filesystem;
using namespace brask::local::models;
using namespace std::chrono_literals;

namespace {

struct Event {
  std::uint64_t downloaded, total;
  ProgressStatus status;
  // Lets a test compare the whole sequence of reports with one EXPECT_EQ.
  friend bool operator==(const Event&, const Event&) = default;
};

// gtest uses this to print readable sequences when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << to_string(e.status) << "(" << e.downloaded << "/" << e.total << ")";
}

constexpr auto checking = ProgressStatus::checking;
constexpr auto downloading = ProgressStatus::downloading;
constexpr auto ready = ProgressStatus::ready;

// A file that cannot be opened reads as an empty string, so a comparison with the expected bytes
// fails instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates an existing file. The temporary stream is closed at the end of the statement, so the
// bytes can be read right after the call.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The body the hub serves by default: 300 kB of varied bytes.
std::string model_bytes(std::size_t n = 300'000) {
  std::string s(n, '\0');
  // i * 131 alone would repeat every 256 bytes; i / 977 shifts the pattern by one every 977 bytes,
  // so a piece lost or put in the wrong place changes the content. At i = 977 the value is 127987
  // + 1, whose low byte is 244 and not 243.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

class DownloadHub : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    hub_ = new peers::ModelHub();
    source_ = new fs::path(hub_->dir() / "model.bin");
    // Routes name this file by its path, so it has to exist before a test asks for it.
    write_file(*source_, model_bytes());
  }
  static void TearDownTestSuite() {
    delete hub_;
    delete source_;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running without a hub.
    ASSERT_TRUE(hub_->started());
    dir_ = peers::temp_dir("download-test") / testing::UnitTest::GetInstance()->current_test_info()->name();
    // The folder is removed and not made again, so a plain run also covers its creation by the
    // downloader.
    fs::remove_all(dir_);
    // The hub outlives the single test, so requests recorded by the one before must go.
    hub_->clear_requests();
    settings_.ca_bundle = hub_->ca();
    // Sends the example host names used in the URLs to the local hub, so no real host is
    // contacted.
    settings_.connect_to = hub_->connect_to();
    // Out of reach of a live hub however slow the machine: only the stalled
    // route's case shortens the idle limit.
    settings_.idle_timeout = test_support::kEventualDeadline;
    settings_.connect_timeout = test_support::kEventualDeadline;
    // Two readings of this clock differ by zero, which is less than the interval, so no report is
    // made between the first "downloading" and the final "checking".
    settings_.clock = [] { return std::chrono::steady_clock::time_point{}; };  // never due: exact sequences
  }

  static std::string source_route(const std::string& extra = "") {
    // `extra` must bring its own leading comma: `, "length": "absent"` gives an object with a file
    // and a length member.
    return R"({"file": ")" + source_->string() + "\"" + extra + "}";
  }

  DownloadRequest request(const std::string& path = "/m/resolve/r/model.bin") const {
    // Size and digest come from the good body whatever the path, which is how the routes with
    // altered files come to mismatch.
    const std::string body = model_bytes();
    return {dir_, "model.bin", "https://hub.models.example" + path, body.size(), kit::hash::sha256_hex(body)};
  }

  std::expected<void, DownloadError> run(const DownloadRequest& r, std::stop_token stop = {}) {
    // Cleared on each run, so a test that downloads several times sees only the reports of its
    // latest run.
    events_.clear();
    return download_model_file(
        r,
        [&](std::uint64_t d, std::uint64_t t, ProgressStatus s) {
          events_.push_back({d, t, s});
        },
        settings_, stop);
  }

  // After a failure: the lock file stays, no partial file, no model file.
  void expect_clean_failure(const std::string& context) const {
    EXPECT_TRUE(fs::is_regular_file(dir_ / ".model.bin.download.lock")) << context;
    // symlink_status does not follow links, so a link left behind would be noticed even if its
    // target were missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / ".model.bin.partial"))) << context;
    EXPECT_FALSE(fs::exists(dir_ / "model.bin")) << context;
  }

  // Static because SetUpTestSuite and TearDownTestSuite have no fixture object; the fixture owns
  // both pointers.
  static inline peers::ModelHub* hub_ = nullptr;
  static inline fs::path* source_ = nullptr;
  fs::path dir_;
  DownloadSettings settings_;
  std::vector<Event> events_;
};

TEST_F(DownloadHub, DownloadsVerifiesAndReportsInOrder) {
  hub_->set_routes(R"({"/m/resolve/r/model.bin": )" + source_route() + "}");
  const auto r = request();
  auto ok = run(r);
  ASSERT_TRUE(ok) << ok.error().to_string();
  const std::uint64_t n = r.size;
  // The frozen clock leaves just the four fixed reports; the second "checking" carries the full
  // count because the body has been read by then.
  EXPECT_EQ(events_, (std::vector<Event>{{0, n, checking}, {0, n, downloading}, {n, n, checking}, {n, n, ready}}));
  // sha256sum as the independent oracle of what landed on disk.
  const auto sum = test_support::run_process({"sha256sum", (dir_ / "model.bin").string()});
  // sha256sum prints the 64 hex digits first and the file name after them.
  EXPECT_EQ(sum.out.substr(0, 64), r.sha256);
  EXPECT_TRUE(fs::is_regular_file(dir_ / ".model.bin.download.lock"));
  EXPECT_FALSE(fs::exists(dir_ / ".model.bin.partial"));
  // The partial file and the lock file were made 0666 before the umask.
  const auto mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "model.bin").c_str(), &st), 0);
  // With a umask of 022, for example, 0666 becomes 0644. The model file has this mode because the
  // rename keeps that of the partial file.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  ASSERT_EQ(::stat((dir_ / ".model.bin.download.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  const auto seen = hub_->requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& q = seen[0].as_object();
  EXPECT_EQ(q.find("user_agent")->as_string(), "Brask/0.1.1");
  EXPECT_EQ(q.find("host")->as_string(), "hub.models.example");
  // No range means that the file is asked for whole and nothing is resumed; no accepted encoding
  // means that no compressed body is requested, whose bytes would not match the size and digest.
  EXPECT_TRUE(q.find("range")->is_null());
  EXPECT_TRUE(q.find("accept_encoding")->is_null());
}

TEST_F(DownloadHub, PresentFileIsTrustedWithoutARequest) {
  fs::create_directories(dir_);
  // Wrong in both size and content, which shows that a file already in place is neither measured
  // nor hashed.
  write_file(dir_ / "model.bin", "not the model");
  const auto r = request();
  ASSERT_TRUE(run(r));
  EXPECT_EQ(events_, (std::vector<Event>{{0, r.size, checking}, {r.size, r.size, ready}}));
  EXPECT_EQ(read_file(dir_ / "model.bin"), "not the model");
  EXPECT_TRUE(hub_->requests().empty());
  // The call returns before it reaches the lock, so not even a lock file appears.
  EXPECT_FALSE(fs::exists(dir_ / ".model.bin.download.lock"));
}

// Successful routes beside the plain one: no declared length, an HTTPS
// redirect chain, a paced body, a stale partial file from a crash.
TEST_F(DownloadHub, AcceptedAnswers) {
  // The first hop names another host with a full HTTPS address; the second, at /b, gives only a
  // path. Both forms have to be followed.
  const std::string hop = R"({"status": 302, "location": "https://downloads.decisions.example/b"})";
  hub_->set_routes(R"({"/none": )" + source_route(R"(, "length": "absent")") + R"(, "/a": )" + hop +
                   R"(, "/b": {"status": 307, "location": "/c"}, "/c": )" + source_route() + R"(, "/paced": )" +
                   source_route(R"(, "chunk": 100000, "delay": 0.05)") + "}");
  for (const std::string path : {"/none", "/a", "/paced"}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // At 400000 bytes it is longer than the 300000 of the model: if it were merely overwritten
    // from the start, 100000 old bytes would remain at the end.
    write_file(dir_ / ".model.bin.partial", std::string(400'000, 'x'));  // longer than the model
    auto ok = run(request(path));
    ASSERT_TRUE(ok) << path << ": " << ok.error().to_string();
    EXPECT_EQ(read_file(dir_ / "model.bin"), model_bytes()) << path;
    EXPECT_FALSE(fs::exists(dir_ / ".model.bin.partial")) << path;
  }
  std::vector<std::string> paths;
  for (const auto& q : hub_->requests()) paths.push_back(q.as_object().find("path")->as_string());
  // The hub records each hop as a request of its own, so /a accounts for three of the five.
  EXPECT_EQ(paths, (std::vector<std::string>{"/none", "/a", "/b", "/c", "/paced"}));
}

TEST_F(DownloadHub, FailuresLeaveTheFolderClean) {
  const std::string body = model_bytes();
  write_file(hub_->dir() / "short.bin", body.substr(0, body.size() - 1));
  write_file(hub_->dir() / "long.bin", body + "z");
  std::string other = body;
  // One flipped bit at an unchanged length, so that only the digest can tell the difference.
  other[1000] ^= 1;
  write_file(hub_->dir() / "other.bin", other);
  const auto file = [&](const char* name, const std::string& extra = "") {
    return R"({"file": ")" + (hub_->dir() / name).string() + "\"" + extra + "}";
  };
  std::string chain;
  // Makes /hop0 to /hop10, eleven redirects that lead to a good file at /hop11. The default limit
  // is ten, so the last redirect must not be followed.
  for (int i = 0; i < 11; ++i)
    chain += "\"/hop" + std::to_string(i) + R"(": {"status": 302, "location": "/hop)" + std::to_string(i + 1) + "\"}, ";
  // /short and /long declare no length, because a declared one would be refused before the body is
  // read and the count would go untested. /wrong-length declares 300001 for a body of 300000.
  hub_->set_routes("{" + chain + R"("/hop11": )" + source_route() + R"(,
    "/404": {"status": 404}, "/503": {"status": 503, "body": "busy"},
    "/404-then-close": {"status": 404, "body": "gone", "length": 4000, "close_after": 0},
    "/plain-http": {"status": 301, "location": "http://hub.models.example/x"},
    "/wrong-length": )" +
                   source_route(R"(, "length": )" + std::to_string(body.size() + 1)) + R"(,
    "/short": )" + file("short.bin", R"(, "length": "absent")") +
                   R"(,
    "/long": )" + file("long.bin", R"(, "length": "absent")") +
                   R"(,
    "/digest": )" + file("other.bin") +
                   R"(, "/upper-case-digest": )" + source_route() + R"(,
    "/cut": )" + source_route(R"(, "close_after": 100000)") +
                   R"(,
    "/stall": )" + source_route(R"(, "stall_after": 100000)") +
                   "}");

  const std::string connect = "Model download could not connect. Check your connection and retry.";
  const std::string interrupted = "Model download was interrupted. Check your connection and retry.";
  const std::string verification =
      "Model download failed size or SHA-256 verification. Retry to download a fresh copy.";
  struct Case {
    std::string path;
    std::string message;
    // True for /short and the two digest cases, which fail after the loop. /long, /cut and /stall
    // leave from inside it, so their last report is still "downloading".
    bool ends_with_checking;  // the body was read to its end
  };
  const std::vector<Case> cases = {
      {"/404", "Model download returned HTTP 404. Retry later.", false},
      // The head is the reply even when the connection ends with it.
      {"/404-then-close", "Model download returned HTTP 404. Retry later.", false},
      {"/503", "Model download returned HTTP 503. Retry later.", false},
      {"/plain-http", connect, false},
      {"/hop0", connect, false},  // eleven redirects: one past the limit
      {"/wrong-length", "Model download has an unexpected size. No model was installed.", false},
      {"/short", verification, true},
      {"/long", "Model download exceeded its expected size.", false},
      {"/digest", verification, true},
      {"/upper-case-digest", verification, true},
      {"/cut", interrupted, false},
      {"/stall", interrupted, false},
      {"/refused", connect, false},
  };
  for (const auto& c : cases) {
    // Each case needs an empty folder: a model file left by an earlier one would end the call
    // before any request.
    fs::remove_all(dir_);
    auto r = request(c.path);
    if (c.path == "/upper-case-digest")
      for (auto& ch : r.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Nothing is expected to answer at this port. The change stays in settings_ for the rest of
    // the loop, so this case has to come last; a case added after it would not reach the hub.
    if (c.path == "/refused") settings_.connect_to = {"hub.models.example:443:127.0.0.1:1"};
    // Also stays in force for later cases. It has to be short because the long limit from SetUp
    // would hold the test up until it ran out.
    if (c.path == "/stall") settings_.idle_timeout = 700ms;  // the hub sends nothing more
    auto out = run(r);
    ASSERT_FALSE(out) << c.path;
    EXPECT_EQ(out.error().message, c.message) << c.path;
    // Fatal, because the next line reads events_[1].
    ASSERT_GE(events_.size(), 2u) << c.path;
    // Holds for the connection failures too, since this report is made before the request is
    // opened.
    EXPECT_EQ(events_[1], (Event{0, r.size, downloading})) << c.path;
    EXPECT_EQ(events_.back().status, c.ends_with_checking ? checking : downloading) << c.path;
    expect_clean_failure(c.path);
  }
}

// Files of this process may grow to `bytes` at most; a write past it fails
// with EFBIG (SIGXFSZ ignored) until the guard is dropped.
struct FileSizeLimit {
  rlimit old{};
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered; the hard one stays, so the destructor can raise the soft
    // limit again without privileges.
    rlimit lower = old;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, SIG_DFL);
  }
};

TEST_F(DownloadHub, SystemErrorsAndTheOverflowingPieceIsNeverWritten) {
  const std::string body = model_bytes();
  write_file(hub_->dir() / "long.bin", body + "z");
  hub_->set_routes(R"({"/m/resolve/r/model.bin": )" + source_route() + R"(, "/long": {"file": ")" +
                   (hub_->dir() / "long.bin").string() + R"(", "length": "absent"}})");

  // Something that cannot be removed at the partial path; a folder at the
  // model file's path, so the final rename fails.
  fs::create_directories(dir_ / ".model.bin.partial");
  auto out = run(request());
  ASSERT_FALSE(out);
  // The folder survives the unlink, so the exclusive open is what fails, and its text arrives as
  // the message.
  EXPECT_EQ(out.error().message, std::strerror(EEXIST));
  fs::remove_all(dir_);
  // A folder is not a regular file, so it does not count as an installed model; the download runs
  // to its end and only the rename fails.
  fs::create_directories(dir_ / "model.bin");
  out = run(request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, std::strerror(EISDIR));
  // The failed commit has already closed the file, yet the partial file must still be removed.
  EXPECT_FALSE(fs::exists(dir_ / ".model.bin.partial"));
  fs::remove_all(dir_);

  {  // A write that fails midway.
    // A third of the model fits. The guard lives in a block of its own so that the limit is lifted
    // before the checks run.
    FileSizeLimit limit(100'000);
    out = run(request());
  }
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, std::strerror(EFBIG));
  expect_clean_failure("write");

  // With room for exactly the expected size, an answer one byte longer fails
  // on the count, not on the write: the piece that passes the size is
  // checked before it is written.
  fs::remove_all(dir_);
  {
    // Exactly 300000 bytes may be written. Were the last piece written before it was counted, the
    // message would be the text of EFBIG.
    FileSizeLimit limit(body.size());
    out = run(request("/long"));
  }
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Model download exceeded its expected size.");
  expect_clean_failure("long");
}

TEST_F(DownloadHub, FolderAndLockFailures) {
  hub_->set_routes(R"({"/m/resolve/r/model.bin": )" + source_route() + "}");
  const std::string busy = "This model is being installed in another window. Retry when that download finishes.";
  const auto cannot_write = [&] {
    return "Could not write model storage at " + dir_.string() + ". Grant your account write access.";
  };

  // The folder is a file.
  fs::create_directories(dir_.parent_path());
  // A plain file where the folder should be.
  write_file(dir_, "x");
  auto out = run(request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Could not create model storage at " + dir_.string() +
                                     ". Create this directory and grant your account "
                                     "write access.");
  fs::remove(dir_);

  // A lock file owned by another user, and a link in the lock file's place.
  fs::create_directories(dir_);
  const auto lock_path = dir_ / ".model.bin.download.lock";
  if (::geteuid() == 0) {  // only root can give a file away
    write_file(lock_path, "");
    ASSERT_EQ(::chown(lock_path.c_str(), 65534, 65534), 0);
    out = run(request());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, cannot_write());
    fs::remove(lock_path);
  }
  // The link's target is a regular file of the same user, so the refusal can only come from the
  // link itself.
  write_file(dir_ / "elsewhere", "");
  fs::create_symlink(dir_ / "elsewhere", lock_path);
  out = run(request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, cannot_write());
  fs::remove(lock_path);

  // Held by another holder in this process, then by flock(1) in another.
  auto held = kit::sys::FileLock::open(lock_path.string(), {.require_own_file = true, .mode = 0666});
  // flock belongs to the open file and not to the process, so the downloader's own open of the
  // same path is refused even here.
  ASSERT_TRUE(held && held->try_lock().value());
  out = run(request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, busy);
  // The lone "checking" shows that the call gave up at the lock, before it announced a download.
  EXPECT_EQ(events_, (std::vector<Event>{{0, request().size, checking}}));
  // Released so that the child process below can take the same lock.
  held->unlock();

  // flock(1) locks the shell's descriptor, which `sleep` keeps under the same
  // pid: killing that one process releases the lock. The shell says when it
  // holds the lock, so a slow start is waited for, not guessed.
  auto holder = kit::sys::Child::spawn(
      {"sh", "-c", "exec 9>>\"$0\" && flock 9 && echo locked && exec sleep 60", lock_path.string()},
      {.out = kit::sys::Stdio::pipe});
  // With `sh -c`, the argument after the script becomes $0, which is how the shell gets the lock
  // path without quoting it into the script.
  ASSERT_TRUE(holder);
  std::string buffer;
  const auto said = kit::sys::read_line(holder->stdout_fd(), buffer, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(said && *said);
  ASSERT_EQ(**said, "locked");
  out = run(request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, busy);
  holder->kill();
  (void)holder->wait();
  // None of the refused attempts may have contacted the hub; the check has to come before the last
  // download, which does.
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "model.bin"));

  // Once the holder is gone the download goes ahead.
  out = run(request());
  // The lock file left by the earlier holders is still there, which must not matter: the lock
  // counts, not the file.
  ASSERT_TRUE(out) << out.error().to_string();
}

TEST_F(DownloadHub, SecondInstallWhileTheFirstRunsThenAfterItFinished) {
  hub_->set_routes(R"({"/m/resolve/r/model.bin": )" + source_route() + "}");
  // The first download holds still at its first report until the second
  // has been refused, so the second meets it running however slow either is.
  std::promise<void> started, second_done;
  std::expected<void, DownloadError> first;
  std::jthread t([&, held = second_done.get_future()] {
    // Setting a promise twice throws, so only the first "downloading" report may reach set_value.
    bool reported = false;
    first = download_model_file(
        request(),
        [&](std::uint64_t, std::uint64_t, ProgressStatus s) {
          if (s != downloading || reported) return;
          reported = true;
          started.set_value();
          // Blocks inside the progress callback, which runs on the downloading thread, so the lock
          // stays held meanwhile.
          held.wait();
        },
        settings_);
  });
  started.get_future().wait();
  // run() records into events_, while the first download has a callback of its own, so the two
  // threads share no list.
  auto second = run(request());
  // Must come before the assertions: a failing ASSERT returns at once, and the jthread's
  // destructor would then join a thread that waits forever.
  second_done.set_value();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "This model is being installed in another window. Retry when that download finishes.");
  // `first` is written by the other thread and may be read only after the join.
  t.join();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(read_file(dir_ / "model.bin"), model_bytes());

  hub_->clear_requests();
  // The file is now in place, so this third call ends after two reports and sends no request.
  ASSERT_TRUE(run(request()));
  EXPECT_EQ(events_, (std::vector<Event>{{0, request().size, checking}, {request().size, request().size, ready}}));
  EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(DownloadHub, CancelMidBodyStopsReportsAndCleansUp) {
  hub_->set_routes(R"({"/m/resolve/r/model.bin": )" + source_route(R"(, "chunk": 20000, "delay": 0.05)") + "}");
  // Each reading moves the clock on by a second, far more than the interval of 150 ms.
  settings_.clock = [] {  // every piece is due for a report
    static std::chrono::steady_clock::time_point t{};
    return t += 1s;
  };
  std::stop_source stop;
  std::size_t reports_at_cancel = 0;
  auto r = request();
  auto out = download_model_file(
      r,
      [&](std::uint64_t d, std::uint64_t t, ProgressStatus s) {
        events_.push_back({d, t, s});
        // d > 0 passes over the report made before the request, so that the stop fires when part
        // of the body is already on disk.
        if (s == downloading && d > 0 && !stop.stop_requested()) {
          stop.request_stop();
          // Taken after the push above, so the cancelling report itself is included in the count.
          reports_at_cancel = events_.size();
        }
      },
      settings_, stop.get_token());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, DownloadError::Kind::cancelled);
  EXPECT_EQ(events_.size(), reports_at_cancel);  // nothing after the cancel
  expect_clean_failure("cancel");
}

TEST_F(DownloadHub, ThrottledReportsClimbToTheTotal) {
  hub_->set_routes(R"({"/m/resolve/r/model.bin": )" + source_route(R"(, "chunk": 30000, "delay": 0.02)") + "}");
  // The constructor reads 100 ms, the first piece 200 and the second 300. A difference of 100 is
  // below the interval of 150 and one of 200 is above it, so the second piece reports and the
  // count starts again.
  settings_.clock = [] {
    static std::chrono::steady_clock::time_point t{};
    return t += 100ms;  // a report every second piece
  };
  const auto r = request();
  ASSERT_TRUE(run(r));
  std::uint64_t last = 0;
  std::size_t middle = 0;
  // Leaves out the two opening reports and the two closing ones, so only those made by the
  // throttle are looked at.
  for (std::size_t i = 2; i + 2 < events_.size(); ++i) {
    EXPECT_EQ(events_[i].status, downloading);
    EXPECT_GE(events_[i].downloaded, last);
    EXPECT_GT(events_[i].downloaded, 0u);
    last = events_[i].downloaded;
    ++middle;
  }
  // 300000 bytes in chunks of 30000 would give about five; the lower bound leaves room for pieces
  // that arrive joined together.
  EXPECT_GE(middle, 2u);
  EXPECT_EQ(events_.back(), (Event{r.size, r.size, ready}));
}

TEST_F(DownloadHub, PlantedLinkAtThePartialPathLeavesItsTargetAlone) {
  hub_->set_routes(R"({"/m/resolve/r/model.bin": )" + source_route() + R"(, "/404": {"status": 404}})");
  // Lies beside dir_ and not in it, so clearing the folder does not delete it.
  const auto victim = peers::temp_dir("download-test") / "victim.txt";
  // Covers both ways out: the failed request removes the partial path in the destructor, the
  // successful one renames it.
  for (const std::string path : {"/404", "/m/resolve/r/model.bin"}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_file(victim, "keep me");
    fs::create_symlink(victim, dir_ / ".model.bin.partial");
    (void)run(request(path));
    EXPECT_EQ(read_file(victim), "keep me") << path;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / ".model.bin.partial"))) << path;
  }
  // The good route runs last, so its model file is still in the folder here.
  EXPECT_EQ(read_file(dir_ / "model.bin"), model_bytes());
}

}  // namespace

TEST(ProgressThrottle, DueAfterEachFullIntervalFromTheLastReport) {
  using T = std::chrono::steady_clock::time_point;
  std::vector<int> times = {0, 100, 149, 150, 299, 300, 450, 1000, 1100};
  std::size_t i = 0;
  // The constructor takes the first time, 0, and each due() takes the next one.
  ProgressThrottle throttle(150ms, [&] { return T{} + std::chrono::milliseconds(times[i++]); });
  std::vector<int> due_at;
  while (i < times.size()) {
    // Read before the call, because due() moves i forward.
    const int at = times[i];
    if (throttle.due()) due_at.push_back(at);
  }
  // 299 is 149 after the report at 150 and so too early, while 300 is exactly one interval and
  // counts. 1100 is only 100 after the report at 1000.
  EXPECT_EQ(due_at, (std::vector<int>{150, 300, 450, 1000}));
}
