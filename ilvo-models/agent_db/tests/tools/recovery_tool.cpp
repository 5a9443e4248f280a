// Prepares one agent database file as the first opening of a process does;
// the interruption tests kill it. With --pause-in-install it runs the
// recovery run itself, says "installing" on standard output inside the
// install transaction and waits there to be killed.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "ilvo/models/agent/schema.h"
#include "ilvo/models/recovery/prepare.h"
#include "ilvo/models/recovery/run.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto db = kit::sqlite::Connection::open(argv[1]);
  if (!db || !ilvo::models::agent::configure_connection(*db)) return 1;
  ilvo::models::Result<void> r;
  if (argc > 2 && std::string_view(argv[2]) == "--pause-in-install") {
    auto version = ilvo::models::agent::read_schema_version(*db);
    if (!version) return 1;
    r = ilvo::models::recovery::run_recovery(*db, argv[1], *version, [](ilvo::models::recovery::RunPoint point) {
      if (point != ilvo::models::recovery::RunPoint::installing) return;
      std::printf("installing\n");
      std::fflush(stdout);
      ::sleep(60);
    });
  } else {
    r = ilvo::models::recovery::prepare_database(*db, argv[1]);
  }
  if (!r) std::fprintf(stderr, "%s\n", r.error().render_for_stderr().c_str());
  return r ? 0 : 1;
}
