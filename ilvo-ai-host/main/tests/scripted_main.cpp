// ilvo-ai-host over the scripted local decision backend: the process tests
// of the evaluate worker's race drive it with the "scripted-*" models.
#include "brask/decision/scripted_local.h"
#include "program.h"

int main(int argc, char** argv) {
  ilvo::host::program_main(argc, argv, [] {
    auto settings = brask::decision::harness::settings_from_environment();
    settings.local = brask::decision::harness::scripted_local_factory();
    return settings;
  });
}
