# Model downloads: the benchmark's server (bench/download). Tests use
# tests/peers/model_hub.py and need nothing beyond python3 and openssl.
packages+=(
  nginx-light  # serves 1 GiB over loopback HTTPS fast enough not to dominate the download benchmark
)
