# Benchmark peers only: never linked into a program or library.
packages+=(
  libsimdjson-dev
)
