#!/bin/sh
# cmake --install puts the manual pages in place; they render without
# warnings, and they mention every option and subcommand that the programs'
# own help lists (spitool's subcommands also in its guide and the README).
# Usage: man_test.sh BUILD_DIR [SOURCE_DIR]
set -eu
build_dir=$1
source_dir=${2:-}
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
# Every subcommand of spitool, in the page, in docs/spitool.md (a heading of
# its own) and in the README's list.
for command in $("$work/prefix/bin/spitool" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 { print $1 }'); do
  if ! grep -Eq "^\.B[IR]* +\"?$command( |\"|\$)" "$work/prefix/share/man/man1/spitool.1"; then
    echo "man_test: spitool.1 does not describe the subcommand $command"
    status=1
  fi
  if [ -n "$source_dir" ]; then
    if ! grep -Eq "^### (.*[ |])?$command( |\$)" "$source_dir/docs/spitool.md"; then
      echo "man_test: docs/spitool.md has no section for the subcommand $command"
      status=1
    fi
    if ! sed -n '/^## spitool/,/^## /p' "$source_dir/README.md" | grep -q "\`$command[\` ]"; then
      echo "man_test: the README's spitool section does not name the subcommand $command"
      status=1
    fi
  fi
done
exit $status
