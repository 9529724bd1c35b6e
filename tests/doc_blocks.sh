# SPDX-License-Identifier: BSD-2-Clause
# shellcheck shell=bash
# Sourced by the checks that run what the documents say: a shell block of a Markdown document is
# run by a check when the line before its fence names it, as <!-- test: NAME -->.
#   doc_blocks FILE NAME          fills the array `blocks` with each such block of FILE, in order
#   doc_tree DIR SOURCE BUILD     makes DIR look like the source tree SOURCE, for the commands to run
#                                 from, with BUILD, the test's build tree, as its build
doc_blocks() {
  local want="<!-- test: $2 -->" previous='' line inside='' block=''
  blocks=()
  while IFS= read -r line || [ -n "$line" ]; do
    if [ -n "$inside" ]; then
      if [[ $line == '```'* ]]; then blocks+=("$block") inside=''; else block+=$line$'\n'; fi
    elif [ "$line" = '```sh' ] && [ "$previous" = "$want" ]; then
      inside=yes block=''
    fi
    previous=$line
  done < "$1"
}

doc_tree() {
  local entry
  mkdir "$1"
  for entry in "$2"/*; do
    case ${entry##*/} in build*) ;; *) ln -s "$entry" "$1/" ;; esac
  done
  ln -s "$3" "$1/build"
}
