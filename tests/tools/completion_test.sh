#!/bin/sh
# cmake --install puts spitool's shell completion where bash-completion, zsh
# and fish look for it; the bash one, sourced in bash, completes a
# subcommand, an option, an option's value and a subcommand's FILE from the
# installed program's own table.
# Usage: completion_test.sh BUILD_DIR
set -eu
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log"
status=0
for file in share/bash-completion/completions/spitool share/zsh/vendor-completions/_spitool \
  share/fish/vendor_completions.d/spitool.fish; do
  if [ ! -s "$work/prefix/$file" ]; then
    echo "completion_test: $file was not installed"
    status=1
  fi
done
[ $status -eq 0 ] || exit $status
# Each line: the words typed (the last one being completed), then what the
# completion must offer, after a bar.
cat >"$work/cases" <<'CASES'
spitool wri|write
spitool --port 1 ver|verify
spitool write --no-v|--no-verify
spitool verify --max|--max-diffs
spitool dump --format ih|ihex
spitool hvcmd s|send
spitool --qu|--quiet
spitool capture show caps/|caps/session.pcapng
spitool capture stats caps/s|caps/session.pcapng
spitool run caps/|caps/session.pcapng
spitool run --ke|--keep-going
CASES
# A subcommand's FILE is completed with file names.
mkdir "$work/caps"
: >"$work/caps/session.pcapng"
cd "$work"
bash -c '
  . "$1/share/bash-completion/completions/spitool"
  status=0
  while IFS="|" read -r typed expected; do
    set -f
    COMP_WORDS=($typed)
    set +f
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _spitool
    if [ "${COMPREPLY[*]}" != "$expected" ]; then
      echo "completion_test: \"$typed\" gave \"${COMPREPLY[*]}\", not \"$expected\""
      status=1
    fi
  done < "$2"
  exit $status
' sh "$work/prefix" "$work/cases" || status=1
exit $status
