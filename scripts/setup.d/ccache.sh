# Compiles go through ccache when it is there (CMakeLists.txt), so a build in
# a fresh clone reuses what an earlier build of the same sources made.
packages+=(
  ccache
)
