#!/usr/bin/env bash
# The Debian package test: builds the package from a build tree with cpack,
# unpacks it, and checks its metadata, its manual page and the program in it.
#
# usage: package_test.sh CPACK BUILD-DIR VERSION [ARCHITECTURE [EMULATOR...]]
#
# ARCHITECTURE is the package's Debian architecture (empty or left out: this
# machine's); a program built for another one runs under EMULATOR and its
# arguments.
set -euo pipefail
export LC_ALL=C

if [ $# -lt 3 ]; then
  echo "usage: package_test.sh CPACK BUILD-DIR VERSION [ARCHITECTURE [EMULATOR...]]" >&2
  exit 2
fi
cpack=$1
build=$2
version=$3
arch=${4:-}
emulator=("${@:5}")
if [ -z "$arch" ] && command -v dpkg >/dev/null; then
  arch=$(dpkg --print-architecture)
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/linksift-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- Building the package -------------------------------------------------
# The package goes to the scratch directory, and so does cpack's staging
# tree, so that the build tree is left as it was.
if ! (cd "$build" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" \
        -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  # cpack builds the tree first; a tree that does not build says why here.
  for log in "$scratch"/out/_CPack_Packages/*/*/PreinstallOutput.log; do
    [ -f "$log" ] && tail -n 40 "$log" >&2
  done
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
shopt -s nullglob
debs=("$scratch"/out/*.deb)
shopt -u nullglob
if [ ${#debs[@]} -ne 1 ]; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: expected one package, cpack made ${#debs[@]}" >&2
  exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

# --- Metadata -------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  local got
  got=$(field "$1")
  [ "$got" = "$2" ] || fail "field $1 is '$got', expected '$2'"
}
expect_field Package linksift
expect_field Version "$version"
expect_field Section utils
expect_field Maintainer "linksift developers <linksift@users.noreply.invalid>"
if [ -n "$arch" ]; then
  expect_field Architecture "$arch"
  [ "$(basename "$deb")" = "linksift_${version}_${arch}.deb" ] ||
    fail "package file is named $(basename "$deb")"
fi
[ -z "$(field Homepage)" ] || fail "the package names a homepage: $(field Homepage)"
# The program needs the C and C++ runtimes, whichever way the list was made.
depends=$(field Depends)
for library in libc6 libstdc++6; do
  [[ ",$depends," =~ [,\ ]"$library"[\ ,\(] ]] ||
    fail "Depends '$depends' does not name $library"
done
summary=$(field Description | head -n 1)
[ -n "$summary" ] || fail "the description has no summary line"
[ "$(field Description | wc -l)" -gt 1 ] || fail "the description has no long text"

# --- Contents -------------------------------------------------------------
# Modes and owners as dpkg will install them.
listing=$(dpkg-deb -c "$deb")
expect_entry() {
  local mode=$1 path=$2
  awk -v mode="$mode" -v path="$path" \
    '$1 == mode && $2 == "root/root" && $NF == path { found = 1 }
     END { exit !found }' <<<"$listing" ||
    fail "the package lacks $path as $mode root/root"
}
expect_entry -rwxr-xr-x ./usr/bin/linksift
# The page is packed compressed where gzip and a recent cpack are at hand.
if grep -q ' \./usr/share/man/man1/linksift\.1\.gz$' <<<"$listing"; then
  packed_page=usr/share/man/man1/linksift.1.gz
else
  packed_page=usr/share/man/man1/linksift.1
fi
expect_entry -rw-r--r-- "./$packed_page"
expect_entry -rw-r--r-- ./usr/share/doc/linksift/examples/links.txt
expect_entry -rw-r--r-- ./usr/share/doc/linksift/examples/data/back_normal.jpg
expect_entry -rw-r--r-- ./usr/share/linksift/back_normal.jpg
expect_entry -rw-r--r-- ./usr/share/doc/linksift/copyright

root="$scratch/root"
dpkg-deb -x "$deb" "$root"

copyright="$root/usr/share/doc/linksift/copyright"
if [ -f "$copyright" ]; then
  [ "$(head -n 1 "$copyright")" = \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "the copyright file is not in the machine-readable format"
  # The licence is MIT, Expat in Debian's terms, with its text beside it.
  grep -qx 'Copyright: 2026 the linksift developers' "$copyright" ||
    fail "the copyright file does not name the linksift developers"
  [ "$(grep -cx 'License: Expat' "$copyright")" -eq 2 ] ||
    fail "the copyright file does not give the Expat licence and its text"
  grep -qF ' Permission is hereby granted, free of charge, to any person obtaining a copy' \
    "$copyright" || fail "the copyright file lacks the licence's text"
fi

# --- Debian's own checks ----------------------------------------------------
# lintian is installed where it is missing and the test may install packages
# (as root); elsewhere its checks are skipped, with a message.
if ! command -v lintian >/dev/null && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "installing lintian"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq lintian >"$scratch/apt.log" 2>&1 ||
    { DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq lintian; } >>"$scratch/apt.log" 2>&1 ||
    true
fi
if command -v lintian >/dev/null; then
  # Errors fail the test; warnings and notes are shown.
  if lintian --fail-on error "$deb" >"$scratch/lintian.log" 2>&1; then
    grep -E '^W:' "$scratch/lintian.log" || true
    echo "lintian: no error"
  else
    fail "lintian finds errors: $(grep '^E:' "$scratch/lintian.log" | tr '\n' ' ')"
  fi
else
  echo "SKIP lintian: it is not installed and could not be installed here (apt-get install lintian)"
fi

# --- The manual page ------------------------------------------------------
page="$scratch/linksift.1"
if [ -f "$root/$packed_page" ]; then
  case $packed_page in
    *.gz) gzip -dc "$root/$packed_page" >"$page" ;;
    *) cp "$root/$packed_page" "$page" ;;
  esac
  grep -q '^\.TH LINKSIFT 1 ' "$page" || fail "the manual page has no .TH LINKSIFT 1 line"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS KEYS "EXIT STATUS" FILES EXAMPLES COPYRIGHT; do
    grep -qx "\.SH \"\{0,1\}$section\"\{0,1\}" "$page" ||
      fail "the manual page has no $section section"
  done
  # Where the formatter is at hand, the page must format without a warning.
  if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || true
    [ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
    # Its text for the Windows manual as well (register W set to 1).
    warnings=$(groff -man -Tascii -rW1 -ww -z "$page" 2>&1) || true
    [ -z "$warnings" ] || fail "groff warns about the Windows text of the manual page: $warnings"
  fi
  if command -v man >/dev/null &&
     formatted=$(MANPAGER=cat MANWIDTH=80 man -l "$root/$packed_page" 2>/dev/null); then
    grep -q 'linksift' <<<"$formatted" || fail "man -l shows no text of the page"
  fi
else
  fail "the package holds no manual page"
fi

# The picture on its own is the example's, byte for byte.
picture="$root/usr/share/doc/linksift/examples/data/back_normal.jpg"
if [ -f "$picture" ]; then
  [ "$(head -c 3 "$picture" | od -An -tx1 | tr -d ' \n')" = "ffd8ff" ] ||
    fail "the background picture is not a JPEG file"
  cmp -s "$picture" "$root/usr/share/linksift/back_normal.jpg" ||
    fail "/usr/share/linksift/back_normal.jpg is not the example's picture"
fi

# --- The program ----------------------------------------------------------
program="$root/usr/bin/linksift"
# The program is built for the package's architecture: its ELF header names
# the word size (byte 4: 1 for 32 bits, 2 for 64) and the machine (bytes 18
# and 19, little-endian); armhf also has the hard-float flag (0x400) in the
# flags at byte 36.
elf_bytes() { od -An -tu1 -j "$2" -N "$3" "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }
case $arch in
  amd64) expected_elf="2 62 0" ;;
  i386) expected_elf="1 3 0" ;;
  arm64) expected_elf="2 183 0" ;;
  armhf) expected_elf="1 40 0" ;;
  *) expected_elf="" ;;
esac
if [ -n "$expected_elf" ] && [ -f "$program" ]; then
  got_elf="$(elf_bytes "$program" 4 1) $(elf_bytes "$program" 18 2)"
  [ "$got_elf" = "$expected_elf" ] ||
    fail "the program's ELF class and machine are '$got_elf', expected '$expected_elf' for $arch"
  if [ "$arch" = armhf ]; then
    flags_byte=$(elf_bytes "$program" 37 1)
    [ $((flags_byte & 4)) -ne 0 ] || fail "the armhf program is not built for hard float"
  fi
fi
run="$scratch/run"
mkdir "$run"
printf '%s\r\n' \
  'From: DL1ABC @ DB0XYZ' \
  'Subj: Package check' \
  'See www.example.org/packaged and write to dl1abc@example.org' \
  'Packet: DL1ABC@DB0XYZ.BAY.DEU.EU' >"$run/capture.txt"

status=0
(cd "$run" && ${emulator[@]+"${emulator[@]}"} "$program" capture.txt </dev/zero >log.out 2>log.err) ||
  status=$?
[ "$status" -eq 0 ] || fail "the packaged program exited with $status: $(cat "$run/log.err")"
[ ! -s "$run/log.err" ] || fail "the packaged program wrote to standard error: $(cat "$run/log.err")"

cr=$'\r'
expect_line() {
  local file=$1 line=$2
  grep -qFx -- "$line" "$run/$file" || fail "$file lacks the line '${line%"$cr"}'"
}
if [ -f "$run/links2.txt" ]; then
  expect_line links2.txt "$(printf '%079d' 0 | tr 0 -)$cr"
  expect_line links2.txt "From: DL1ABC @ DB0XYZ$cr"
  expect_line links2.txt "Subj: Package check$cr"
  expect_line links2.txt "Home: www.example.org/packaged$cr"
  expect_line links2.txt "E-Mail: dl1abc@example.org$cr"
  expect_line links2.txt "PR-Mail: DL1ABC@DB0XYZ.BAY.DEU.EU$cr"
else
  fail "the packaged program wrote no links2.txt"
fi
if [ -f "$run/links2.htm" ]; then
  grep -qF 'HREF="http://www.example.org/packaged"' "$run/links2.htm" ||
    fail "links2.htm has no link to http://www.example.org/packaged"
  grep -qF 'BACKGROUND="data/back_normal.jpg"' "$run/links2.htm" ||
    fail "links2.htm does not take its background from data/back_normal.jpg"
else
  fail "the packaged program wrote no links2.htm"
fi
expect_line log.out "OnlineFile to HTML Linklist LINKSIFT V$version$cr"
expect_line log.out "ok$cr"

if [ "$failures" -ne 0 ]; then
  echo "package test: $failures check(s) failed" >&2
  exit 1
fi
echo "package test: all checks hold"
