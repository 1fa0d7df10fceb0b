#!/bin/sh
# cmake --install puts the manual pages in place; they render without
# warnings, and they mention every option and subcommand that the programs'
# own help lists.
# Usage: man_test.sh BUILD_DIR
set -eu
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log"
status=0
for page in spitool tovik-emu; do
  file=$(find "$work/prefix" -path "*/man1/$page.1")
  if [ -z "$file" ]; then
    echo "man_test: $page.1 was not installed"
    status=1
    continue
  fi
  if grep -q '@PROJECT_VERSION@' "$file"; then
    echo "man_test: $page.1 has no version"
    status=1
  fi
  if command -v groff >/dev/null 2>&1; then
    warnings=$(groff -man -Tutf8 -ww -z "$file" 2>&1)
    if [ -n "$warnings" ]; then
      echo "man_test: $page.1 does not render cleanly:"
      echo "$warnings"
      status=1
    fi
  else
    echo "man_test: groff is not installed; $page.1 was not rendered"
  fi
  # Every option the program's help lists, as the page spells it (roff
  # writes a hyphen in an option as \-).
  help=$("$work/prefix/bin/$page" --help 2>&1 || true)
  for option in $(printf '%s\n' "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    roff=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
    if ! grep -q -- "$roff" "$file"; then
      echo "man_test: $page.1 does not mention $option"
      status=1
    fi
  done
done
# Every subcommand of spitool.
for command in $("$work/prefix/bin/spitool" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 { print $1 }'); do
  if ! grep -Eq "^\.B[IR]* +\"?$command( |\"|\$)" "$work/prefix/share/man/man1/spitool.1"; then
    echo "man_test: spitool.1 does not describe the subcommand $command"
    status=1
  fi
done
exit $status
