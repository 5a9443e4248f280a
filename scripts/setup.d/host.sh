# The ilvo-ai-host program.
packages+=(
  hyperfine  # bench/host_cli: start-up of the host against ilvo-mcp in one run
)
