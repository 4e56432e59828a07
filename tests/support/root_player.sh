# A desktop user in a root folder, for the tests that install into one
# (sourced inside their mount namespace):
#
# add_player <root>: the user "player" (uid 1000) in the root, with a runtime
# folder as logind would make it.
# as_player <command...>: the command run in that root as that user.

add_player() {
  player_root="$1"
  chroot "$player_root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
    useradd --create-home --uid 1000 --user-group player
  mkdir -p "$player_root/run/user/1000"
  chroot "$player_root" chown player:player /run/user/1000
  chmod 700 "$player_root/run/user/1000"
}
as_player() {
  chroot --userspec=player:player "$player_root" env -i PATH=/usr/bin:/bin HOME=/home/player USER=player \
    XDG_RUNTIME_DIR=/run/user/1000 LC_ALL=C.UTF-8 "$@"
}
