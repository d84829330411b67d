#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR under /usr and checks what a desktop finds there: the
# file list, the menu entry and the AppStream metadata as their validators see them, the manual
# page as man renders it, the icons' sizes. Then runs the installed programs with a temporary
# HOME: the web shell answers and writes a login entry that starts the installed desktop program,
# and the installed desktop program, under Xvfb, opens its window and takes over a login entry
# left pointing at another copy of the program.
# Usage: install_test.sh BUILD_DIR VERSION RELEASE_DATE
set -uo pipefail
build=$1
version=$2
release_date=$3
id=com.lorvane.kesto-backup

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "ÉCHEC : $what" >&2
  fi
}

root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" || {
  cat "$work/install.log" >&2
  echo "0 passed, 1 failed"
  exit 1
}
usr=$root/usr

expected_files() {
  cat <<EOF
usr/bin/kesto-backup
usr/bin/kesto-backup-web
usr/share/applications/$id.desktop
usr/share/icons/hicolor/128x128/apps/$id.png
usr/share/icons/hicolor/16x16/apps/$id.png
usr/share/icons/hicolor/24x24/apps/$id.png
usr/share/icons/hicolor/256x256/apps/$id.png
usr/share/icons/hicolor/32x32/apps/$id.png
usr/share/icons/hicolor/48x48/apps/$id.png
usr/share/icons/hicolor/512x512/apps/$id.png
usr/share/icons/hicolor/64x64/apps/$id.png
usr/share/icons/hicolor/scalable/apps/$id.svg
usr/share/man/man1/kesto-backup-web.1.gz
usr/share/man/man1/kesto-backup.1.gz
usr/share/metainfo/$id.metainfo.xml
EOF
}
same_file_list() {
  diff <(expected_files | LC_ALL=C sort) \
    <(cd "$root" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
}
check "liste des fichiers installés" same_file_list
check "programmes exécutables" test -x "$usr/bin/kesto-backup" -a -x "$usr/bin/kesto-backup-web"

png_size() {  # width x height from the PNG header
  python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$1"
}
icons_have_their_size() {
  local folder size
  for folder in "$usr"/share/icons/hicolor/*x*/apps; do
    size=$(basename "$(dirname "$folder")")
    [ "$(png_size "$folder/$id.png")" = "$size" ] || { echo "$folder : $(png_size "$folder/$id.png")" >&2; return 1; }
  done
}
check "icônes à la taille de leur dossier" icons_have_their_size

# Debian 12's validator knows the format up to version 1.4; the entry keeps to it, and the key of a
# later version that it still wants to give (one main window) carries the "X-" of an extension.
desktop_entry_valid() {
  local report
  report=$(desktop-file-validate "$usr/share/applications/$id.desktop" 2>&1) && [ -z "$report" ] || {
    echo "$report" >&2
    return 1
  }
}
check "desktop-file-validate" desktop_entry_valid
entry_key() { sed -n "s/^$1=//p" "$usr/share/applications/$id.desktop"; }
check "l'entrée de menu lance le programme installé" test -x "$usr/bin/$(entry_key Exec)"
check "l'entrée de menu nomme l'icône installée" \
  test -f "$usr/share/icons/hicolor/scalable/apps/$(entry_key Icon).svg"

metainfo=$usr/share/metainfo/$id.metainfo.xml
metainfo_valid() {
  appstreamcli validate --no-net "$metainfo" >"$work/appstream.txt" 2>&1 || {
    cat "$work/appstream.txt" >&2
    return 1
  }
}
check "appstreamcli validate" metainfo_valid
check "les métadonnées lancent l'entrée de menu installée" \
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo"
check "les métadonnées annoncent la version $version" \
  grep -q "<release version=\"$version\" date=\"$release_date\">" "$metainfo"

man_renders() {
  local page=$1 warnings
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$work/man.txt") &&
    [ -z "$warnings" ] && grep -q -- '--ui-dir' "$work/man.txt" &&
    grep -q "Kesto Backup $version" "$work/man.txt" || { echo "$warnings" >&2; return 1; }
}
check "page de manuel kesto-backup(1)" man_renders "$usr/share/man/man1/kesto-backup.1.gz"
check "page de manuel kesto-backup-web(1)" man_renders "$usr/share/man/man1/kesto-backup-web.1.gz"

# The installed programs, each with a HOME of its own making.
home=$work/home
mkdir -p "$home"
run_env=(env -i "HOME=$home" "PATH=/usr/bin:/bin" "LANG=C.UTF-8")
entry_file=$home/.config/autostart/kesto-backup.desktop

# Started from an empty folder, far from any build tree: the screens are those compiled in.
mkdir -p "$work/empty"
(cd "$work/empty" && exec setsid "${run_env[@]}" "$usr/bin/kesto-backup-web" --token secret) \
  >"$work/web.out" 2>"$work/web.err" &
pids+=($!)
web_ready() {
  for _ in $(seq 600); do
    grep -q '^http://127.0.0.1:[0-9]*/?token=secret$' "$work/web.out" && return 0
    sleep 0.1
  done
  cat "$work/web.err" >&2
  return 1
}
call() {  # call COMMAND [ARGUMENTS_JSON]
  local base
  base=$(sed -n 's#^\(http://127.0.0.1:[0-9]*\)/.*#\1#p' "$work/web.out")
  curl -s --fail-with-body -X POST -H 'X-Kesto-Token: secret' -H 'Content-Type: application/json' \
    --data "${2:-{\}}" "$base/ipc/$1"
}
answers_its_version() {
  call app_info | grep -Eq "\"version\": ?\"$version\""
}
switch_login_on() {
  local settings
  settings=$(call get_settings) || return 1
  call update_settings "$(python3 -c 'import json,sys; s=json.loads(sys.argv[1]); s["launch_at_login"]=True; print(json.dumps({"payload": s}))' "$settings")" >/dev/null
}
serves_its_screens() {  # the page of a screen's address, then every script that page names
  local base page script
  base=$(sed -n 's#^\(http://127.0.0.1:[0-9]*\)/.*#\1#p' "$work/web.out")
  page=$(curl -s --fail "$base/journal") || return 1
  grep -q '<div id="root">' <<<"$page" || { echo "$page" >&2; return 1; }
  for script in $(grep -o '/assets/[^"]*\.js' <<<"$page"); do
    curl -s --fail -o /dev/null -w '%{content_type}\n' "$base$script" | grep -q javascript || {
      echo "$script" >&2
      return 1
    }
  done
  [ -n "$script" ]
}
if check "le serveur web installé démarre" web_ready; then
  check "le serveur web installé répond" answers_its_version
  check "le serveur web installé sert les écrans compilés avec lui" serves_its_screens
  check "lancement à l'ouverture de session activé" switch_login_on
  check "l'entrée de session lance le programme installé" \
    grep -qx "Exec=$usr/bin/kesto-backup --minimized" "$entry_file"
  call quit_application >/dev/null
  wait "${pids[-1]}" 2>/dev/null
fi

# The installed desktop program under Xvfb, with the installed files in its data folders: its
# window comes up with the class that the menu entry names, and a login entry left pointing at
# another copy of the program (a build folder's) now starts the installed one.
sed -i 's#^Exec=.*#Exec=/nulle/part/build/bin/kesto-backup --minimized#' "$entry_file"
cat >"$work/session.sh" <<'EOF_SESSION'
"$1" >"$2/desktop.log" 2>&1 &
app=$!
# The main window once shown (GDK's hidden leader window bears the product name too). Asked again
# each second: a search that meets a window going away while it lists them ends with an X error.
window=
for _ in $(seq 60); do
  window=$(xdotool search --onlyvisible --name '^Kesto Backup' 2>/dev/null | head -n 1)
  [ -n "$window" ] && break
  sleep 1
done
[ -n "$window" ] && xprop -id "$window" WM_CLASS >"$2/window.txt"
kill "$app"
EOF_SESSION
timeout 120 "${run_env[@]}" "XDG_DATA_DIRS=$usr/share:/usr/share" xvfb-run -a \
  -s '-screen 0 1280x1024x24' dbus-run-session -- bash "$work/session.sh" "$usr/bin/kesto-backup" \
  "$work" >/dev/null 2>&1
window_has_entry_class() {
  grep -q "\"$(entry_key StartupWMClass)\"\$" "$work/window.txt" 2>/dev/null || {
    cat "$work/window.txt" "$work/desktop.log" >&2
    return 1
  }
}
check "la fenêtre du programme installé porte la classe de l'entrée de menu" window_has_entry_class
check "l'entrée d'une autre copie passe au programme installé" \
  grep -qx "Exec=$usr/bin/kesto-backup --minimized" "$entry_file"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
