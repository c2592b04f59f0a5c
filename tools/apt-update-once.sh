# Sourced by the install scripts (.ci/install-deps, tools/install-real-parts.sh): `apt-get update` once
# per set-up run. A set-up (`make test`, CI) runs both scripts one after the other, and each may find
# something missing; the first to update leaves a stamp, and a script that finds the stamp less than
# an hour old, with package lists beside it, installs from those lists. A machine that has never
# updated (or whose lists were cleared) updates as before, so each script still works alone.
#
#   apt_update_once    (as root)
apt_update_once() {
  local stamp=${QS4_APT_UPDATE_STAMP:-/var/lib/apt/periodic/qs4-update-stamp}
  if [ -n "$(find "$stamp" -maxdepth 0 -mmin -60 2>/dev/null)" ] &&
    compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    return 0
  fi
  apt-get update -qq
  mkdir -p "$(dirname "$stamp")"
  touch "$stamp"
}
