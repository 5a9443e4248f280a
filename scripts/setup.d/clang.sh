# A second compiler: the build is checked to link under clang as well as GCC
# (the linkage test in tests/linkage), with its sanitizer runtime.
packages+=(
  clang-16
  libclang-rt-16-dev
)
