# The browser tools of ilvo-ai-host.
packages+=(
  python3-jsonschema  # ilvo_host_tests: a second validator compiles every tool schema variant
)
