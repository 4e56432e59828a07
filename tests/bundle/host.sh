# shellcheck shell=bash
# The portable build is made on Debian 12 only (scripts/bundle.sh): on
# another host the bundle tests have nothing to try and skip.
host_release="$(. /etc/os-release 2>/dev/null && printf '%s' "${VERSION_CODENAME:-}")" || host_release=""
if [[ $host_release != bookworm ]]; then
  echo "SKIP: the portable build is made on Debian 12 (bookworm); this host is '${host_release:-unknown}'"
  exit 77
fi
