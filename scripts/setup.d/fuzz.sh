# The fuzz targets (tests/fuzz, the `fuzz` preset): clang with libFuzzer and
# the sanitizer runtimes, and clang's OpenMP for the llama.cpp build flags.
packages+=(
  clang-16
  libclang-rt-16-dev
  libomp-16-dev
)
