# Typed decisions: the backends' HTTPS tests make their CA and server
# certificate with the openssl command; bench/evaluate posts with curl.
packages+=(
  openssl
  curl
)
