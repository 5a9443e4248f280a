# The models program's agent database: proxy TLS bundles and fingerprint profiles.
packages+=(
  tzdata    # the system zoneinfo folder that fingerprint time zones are checked against
  openssl   # the program that makes the certificates of the CA bundle tests
)
