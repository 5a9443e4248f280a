// Migrates one agent database file in place; the interruption test kills it.
#include <cstdio>

#include "ilvo/models/agent/migrations.h"
#include "ilvo/models/agent/schema.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto db = kit::sqlite::Connection::open(argv[1]);
  if (!db) return 1;
  if (!ilvo::models::agent::configure_connection(*db)) return 1;
  auto r = ilvo::models::agent::migrate_schema(*db, argv[1]);
  if (!r) std::fprintf(stderr, "%s\n", r.error().render_for_stderr().c_str());
  return r ? 0 : 1;
}
