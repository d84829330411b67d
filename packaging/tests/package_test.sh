#!/usr/bin/env bash
# Builds the Debian package from the build folder with CPack, into a temporary folder, and checks it
# with dpkg-deb: its name, version and architecture, dependencies computed from the programs'
# shared libraries, no maintainer scripts, the file list, stripped programs.
# Usage: package_test.sh BUILD_DIR VERSION
set -uo pipefail
build=$1
version=$2
id=com.lorvane.kesto-backup

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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

arch=$(dpkg --print-architecture)
deb=$work/kesto-backup_${version}_${arch}.deb
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1
if ! check "paquet $(basename "$deb") construit" test -f "$deb"; then
  cat "$work/cpack.log" >&2
  echo "$passed passed, $failed failed"
  exit 1
fi

field() { dpkg-deb --field "$deb" "$1"; }
check "nom du paquet" test "$(field Package)" = kesto-backup
check "version du paquet" test "$(field Version)" = "$version"
check "architecture du paquet" test "$(field Architecture)" = "$arch"

# One library package for each thing the programs link against.
depends_on_every_library() {
  local depends missing=0 package
  depends=$(field Depends)
  for package in 'libgtk-3-0' 'libwebkit2gtk-4.1-0' 'libjavascriptcoregtk-4.1-0' \
    'libayatana-appindicator3-1' 'libnotify4' 'libglib2.0-0' 'libsqlite3-0' 'libicu[0-9]+' \
    'libssl3|libssl[0-9.]+' 'libargon2-1' 'libspdlog1[.0-9a-z-]*' 'libstdc\+\+6' 'libc6'; do
    grep -Eq "(^|, )($package)( \(|,|$)" <<<"$depends" || {
      echo "dépendance absente : $package dans « $depends »" >&2
      missing=1
    }
  done
  return $missing
}
check "dépendances calculées des bibliothèques" depends_on_every_library

# Only control and md5sums: the icon cache and the menu database follow through dpkg's triggers.
no_maintainer_scripts() {
  local members
  members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's#^\./##' | grep -v '^$' | LC_ALL=C sort)
  [ "$members" = "$(printf 'control\nmd5sums')" ] || { echo "$members" >&2; return 1; }
}
check "aucun script de maintenance" no_maintainer_scripts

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
usr/share/man/man1/kesto-backup-web.1.gz -> kesto-backup.1.gz
usr/share/man/man1/kesto-backup.1.gz
usr/share/metainfo/$id.metainfo.xml
EOF
}
# dpkg-deb -c prints "mode owner/group size date time ./path[ -> target]".
same_file_list() {
  diff <(expected_files | LC_ALL=C sort) \
    <(dpkg-deb --contents "$deb" | grep -v '^d' |
      sed -E 's#^([^ ]+ +){5}\./##' | LC_ALL=C sort)
}
check "liste des fichiers du paquet" same_file_list
owned_by_root() { ! dpkg-deb --contents "$deb" | awk '{print $2}' | grep -qv '^root/root$'; }
check "fichiers à root" owned_by_root

stripped_programs() {
  local program
  dpkg-deb --extract "$deb" "$work/root" || return 1
  for program in kesto-backup kesto-backup-web; do
    ! readelf --section-headers "$work/root/usr/bin/$program" | grep -Eq '\.(debug_info|symtab)\b' ||
      { echo "$program garde ses symboles" >&2; return 1; }
  done
}
check "programmes sans symboles de débogage" stripped_programs

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
