# Secret store, SQLite wrapper and the Brask state files.
packages+=(
  libsqlite3-dev
  sqlite3      # the shell, an independent client of the state files in tests
  dbus-bin     # dbus-send, which locks a keyring in the secret-store tests
)
