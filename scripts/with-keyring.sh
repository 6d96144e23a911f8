#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring answering as
# the Secret Service, so credential-store code meets a real keyring and never the user's own:
#   scripts/with-keyring.sh ctest --output-on-failure
# The keyring's files live in a temporary folder removed afterwards; the daemon ends with the
# private bus when dbus-run-session finishes.
set -euo pipefail

if [[ "${1:-}" != "--inside-private-bus" ]]; then
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" --inside-private-bus "$@"
fi
shift

keyring_dir="$(mktemp -d "${TMPDIR:-/tmp}/kv-keyring.XXXXXX")"
trap 'rm -rf "$keyring_dir"' EXIT

# An empty password leaves gnome-keyring without a login keyring, hence without a default
# collection to store into; any fixed text creates and unlocks one. It guards nothing: the
# keyring is thrown away with the folder.
daemon_env="$(printf '%s' kelvanto-test |
  XDG_DATA_HOME="$keyring_dir/data" gnome-keyring-daemon --unlock --components=secrets \
    --daemonize --control-directory="$keyring_dir/control")"
while IFS= read -r line; do
  if [[ "$line" == *=* ]]; then export "${line?}"; fi
done <<<"$daemon_env"
# The daemon takes the Secret Service name a moment after it returns; a call before that would
# make the bus start a second keyring from its service file, over the user's own keyring folder.
if ! gdbus wait --session --timeout 20 org.freedesktop.secrets; then
  echo "with-keyring: gnome-keyring did not take org.freedesktop.secrets" >&2
  exit 1
fi

# Credential-store tests fail instead of skipping when they cannot reach this keyring.
export KV_REQUIRE_KEYRING=1
status=0
"$@" || status=$?
exit "$status"
