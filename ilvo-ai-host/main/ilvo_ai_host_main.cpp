// ilvo-ai-host: the browser's agent process.
#include "program.h"

int main(int argc, char** argv) {
  ilvo::host::program_main(argc, argv, brask::decision::harness::settings_from_environment);
}
