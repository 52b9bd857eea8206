#!/usr/bin/env bash
# Holds the README to the tree, reading its commands out of it so that the
# two cannot drift apart:
#  - every command of its ```sh blocks, and every `scripts/...`, `build/...`
#    or built program's command in its text, is split into simple commands
#    (through `bash -c`, `$(...)` and the namespace wrappers), and each
#    program must exist: a script of scripts/, a program of the build tree at
#    the path the README gives (the README's tree and build type aside), or
#    a program on PATH;
#  - the options it gives daved-hostsim are in `daved-hostsim --help`, the
#    -D options it gives cmake are in the build tree's cache, the targets it
#    builds are built ones, and the fuzz targets it names are in
#    `scripts/fuzz.sh --list`;
#  - each program answers: `scripts/fuzz.sh --list`, `daved-hostsim --help`,
#    the namespace wrappers run a command, scripts/run.sh without a display
#    says so and stops, the other scripts parse;
#  - the simulated host's commands it shows (the block after the comment
#    "daved-hostsim commands") are typed on a real `daved-hostsim --all`'s
#    standard input and sent over the command channel of another at the
#    README's `--control` path (as a user's shell expands it, with USER set
#    and unset), and its command-channel one-liner is run there; each answer
#    must come whole (to the empty line that ends it, every line its count
#    announces) and none may be an error; the one-liner with no command gets
#    the error that names the commands.
#
#   readme_commands.sh <source dir> <build dir> <name>=<built program>...
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: readme_commands.sh <source dir> <build dir> <name>=<built program>..." >&2
  exit 2
fi
src="$(cd "$1" && pwd)"
bin="$(cd "$2" && pwd)"
shift 2
# The simulated host's run needs a private namespace; the whole check takes one.
if [ -z "${DAVED_IN_NETNS:-}" ]; then
  exec "$src/scripts/netns-run.sh" "$0" "$src" "$bin" "$@"
fi
declare -A built=()
for pair in "$@"; do
  built["${pair%%=*}"]="${pair#*=}"
done
readme="$src/README.md"
cd "$src" || exit 1
work="$(mktemp -d /tmp/readme-commands.XXXXXX)"
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then
    kill "$host_pid" 2>/dev/null
    wait "$host_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "README: $*" >&2
  failures=$((failures + 1))
}

US=$'\x1f'

# Index of the ')' closing the '$(' whose '(' is at $2 in $1, quotes minded.
closing_paren() {
  local s="$1" i=$(($2 + 1)) depth=1 q="" c
  while ((i < ${#s})); do
    c="${s:i:1}"
    if [ -n "$q" ]; then
      [ "$c" = "$q" ] && q=""
    elif [ "$c" = "'" ] || [ "$c" = '"' ]; then
      q="$c"
    elif [ "$c" = "(" ]; then
      depth=$((depth + 1))
    elif [ "$c" = ")" ]; then
      depth=$((depth - 1))
      if ((depth == 0)); then
        echo "$i"
        return
      fi
    fi
    i=$((i + 1))
  done
  echo "$i"
}

# Splits shell text into simple commands, one line each, words joined by
# US, quotes removed, redirections and comments dropped; the text of each
# $(...) is split the same way, its place in the word kept as "$(...)".
split_commands() {
  local s="$1" i=0 c q="" word="" inword=0 redirect=0 end
  local -a words=()
  flush_word() {
    if ((inword)); then
      if ((redirect)); then
        redirect=0
      else
        words+=("$word")
      fi
    fi
    word=""
    inword=0
  }
  flush_command() {
    flush_word
    if ((${#words[@]})); then
      local IFS="$US"
      printf '%s\n' "${words[*]}"
    fi
    words=()
  }
  while ((i < ${#s})); do
    c="${s:i:1}"
    if [ "$q" = "'" ]; then
      if [ "$c" = "'" ]; then q=""; else word+="$c"; fi
    elif [ "$q" = '"' ] && [ "$c" = '"' ]; then
      q=""
    elif [ "$c" = '$' ] && [ "${s:i+1:1}" = "(" ]; then
      end="$(closing_paren "$s" $((i + 1)))"
      split_commands "${s:i+2:end-i-2}"
      word+='$(...)'
      inword=1
      i="$end"
    elif [ "$q" = '"' ]; then
      if [ "$c" = '\' ]; then
        i=$((i + 1))
        c="${s:i:1}"
      fi
      word+="$c"
    else
      case "$c" in
        "'" | '"')
          q="$c"
          inword=1
          ;;
        ' ' | $'\t') flush_word ;;
        '#')
          if ((inword)); then word+="$c"; else break; fi
          ;;
        ';' | '&' | '|' | '(' | ')') flush_command ;;
        '<' | '>')
          # "2>" names a descriptor; ">&2" duplicates one.
          if [[ "$word" =~ ^[0-9]+$ ]]; then word="" inword=0; fi
          flush_word
          if [ "${s:i+1:1}" = "&" ] || [ "${s:i+1:1}" = ">" ]; then i=$((i + 1)); fi
          redirect=1
          ;;
        '\')
          i=$((i + 1))
          word+="${s:i:1}"
          inword=1
          ;;
        *)
          word+="$c"
          inword=1
          ;;
      esac
    fi
    i=$((i + 1))
  done
  flush_command
}

# The path of a built program under its tree: the README's build/<tree>/
# and build type (RelWithDebInfo, Debug, ...) stand for any.
tree_relative() {
  local path="$1"
  path="${path#"$bin"/}"
  path="${path#build/*/}"
  echo "$path" | sed -E 's#/(RelWithDebInfo|Debug|Release|MinSizeRel)/#/<type>/#g'
}

declare -A probed=()
hostsim_help=""
fuzz_list=""

# Runs a program once to see that it answers.
probe() {
  local program="$1" out
  [ -n "${probed[$program]:-}" ] && return
  probed[$program]=1
  case "$program" in
    scripts/fuzz.sh)
      if ! fuzz_list="$(bash scripts/fuzz.sh --list 2>&1)" || [ -z "$fuzz_list" ]; then
        fail "scripts/fuzz.sh --list fails: $fuzz_list"
      fi
      ;;
    scripts/netns-run.sh)
      out="$(scripts/netns-run.sh true 2>&1)" || fail "scripts/netns-run.sh true fails: $out"
      ;;
    scripts/xvfb-run.sh)
      out="$(scripts/xvfb-run.sh xdpyinfo 2>&1)" || fail "scripts/xvfb-run.sh xdpyinfo fails: $out"
      ;;
    scripts/run.sh)
      # Without a display it stops before installing or building anything.
      out="$(timeout 60 env -u DISPLAY -u WAYLAND_DISPLAY scripts/run.sh 2>&1)"
      if [ $? -ne 1 ] || [[ "$out" != *"run: cannot start the application: no X display"* ]]; then
        fail "scripts/run.sh without a display does not say so and stop: $out"
      fi
      ;;
    scripts/*)
      out="$(bash -n "$program" 2>&1)" || fail "$program does not parse: $out"
      ;;
    daved-hostsim)
      hostsim_help="$("${built[daved-hostsim]}" --help 2>&1)" || fail "daved-hostsim --help fails"
      ;;
  esac
}

# Checks one simple command (its words as arguments).
check_command() {
  local -a w=("$@")
  # Keywords, assignments and wrappers that run the command after them.
  while ((${#w[@]})); do
    case "${w[0]}" in
      while | until | if | then | else | elif | do | done | fi | '!' | '{' | '}' | exec | time)
        w=("${w[@]:1}")
        ;;
      *=*)
        [[ "${w[0]}" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || break
        w=("${w[@]:1}")
        ;;
      *) break ;;
    esac
  done
  ((${#w[@]})) || return
  local program="${w[0]}" name
  name="$(basename "$program")"
  case "$program" in
    '$'*) return ;;  # a name the command line itself holds
    scripts/*)
      if [ ! -x "$program" ]; then
        fail "'$program' is not an executable script of the tree"
        return
      fi
      probe "$program"
      ;;
    build/*)
      if [ -z "${built[$name]:-}" ]; then
        fail "'$program' is no program this check knows the build of"
        return
      fi
      if [ "$(tree_relative "$program")" != "$(tree_relative "${built[$name]}")" ]; then
        fail "'$program' is not where the build puts $name (${built[$name]#"$bin"/})"
      fi
      [ -x "${built[$name]}" ] || fail "${built[$name]} was not built"
      probe "$name"
      ;;
    */*) fail "'$program' is a path outside scripts/ and build/" ;;
    *)
      if [ -n "${built[$program]:-}" ]; then
        probe "$program"
      elif ! type -t "$program" >/dev/null; then
        fail "'$program' is not a command on this machine"
        return
      fi
      ;;
  esac
  local word
  case "$name" in
    daved-hostsim)
      for word in "${w[@]:1}"; do
        if [[ "$word" == --* ]] && ! grep -qE -- "(^|[[:space:]])${word%%=*}([[:space:]]|$)" <<<"$hostsim_help"; then
          fail "daved-hostsim has no option $word (see daved-hostsim --help)"
        fi
      done
      ;;
    fuzz.sh)
      word="${w[1]:-}"
      if [ -n "$word" ] && [ "$word" != --list ] && [ "$word" != --all ] && [[ "$word" != [\[\<]* ]] &&
        ! grep -qx -- "$word" <<<"$fuzz_list"; then
        fail "scripts/fuzz.sh has no target $word (see scripts/fuzz.sh --list)"
      fi
      ;;
    netns-run.sh | xvfb-run.sh)
      ((${#w[@]} > 1)) && check_command "${w[@]:1}"
      ;;
    bash)
      if [ "${w[1]:-}" = -c ]; then
        check_script "${w[2]:-}"
      fi
      ;;
    cmake)
      local i
      for ((i = 1; i < ${#w[@]}; ++i)); do
        word="${w[i]}"
        if [[ "$word" == -D* ]]; then
          word="${word#-D}"
          grep -q "^${word%%=*}:" "$bin/CMakeCache.txt" || fail "cmake: no cache entry ${word%%=*} in the tree"
        elif [ "$word" = --target ] && [ -n "${w[i + 1]:-}" ]; then
          [ -n "${built[${w[i + 1]}]:-}" ] || fail "cmake: the check knows no target ${w[i + 1]}"
        fi
      done
      ;;
  esac
}

check_script() {
  local line
  local -a words
  while IFS= read -r line; do
    IFS="$US" read -r -a words <<<"$line"
    check_command "${words[@]}"
  done < <(split_commands "$1")
}

# The README's commands: the lines of its ```sh blocks, the spans of its
# text that are commands, and the simulated host's command block.
shell_lines=()
host_commands=()
in_block="" after_marker=0
while IFS= read -r line; do
  if [ -n "$in_block" ]; then
    if [[ "$line" == '```'* ]]; then
      in_block=""
    elif [ "$in_block" = sh ]; then
      shell_lines+=("$line")
    elif [ "$in_block" = host ]; then
      # The command, then two spaces or more and what it does.
      host_commands+=("$(sed -E 's/ {2,}.*//; s/^ +//' <<<"$line")")
    fi
    continue
  fi
  case "$line" in
    '<!-- daved-hostsim commands'*) after_marker=1 ;;
    '```sh') in_block=sh ;;
    '```'*)
      if ((after_marker)); then in_block=host; else in_block=other; fi
      after_marker=0
      ;;
    *)
      while IFS= read -r span; do
        span="${span#\`}"
        span="${span%\`}"
        first="${span%% *}"
        # A script, or a built program by its path or its name; the other
        # spans are files, folders, options and names.
        base="$(basename -- "${first:-.}")"
        if [[ "$first" == scripts/*.sh ]] || { [ -n "${built[$base]:-}" ] && [[ "$first" == build/* || "$first" == "$base" ]]; }; then
          shell_lines+=("$span")
        fi
      done < <(grep -o '`[^`]*`' <<<"$line")
      ;;
  esac
done <"$readme"

if ((${#shell_lines[@]} == 0)); then
  fail "no commands found"
fi
for line in "${shell_lines[@]}"; do
  check_script "$line"
done

# The simulated host, as the README drives it: the commands of its block,
# typed on its standard input and sent over its command channel, each
# answered whole, and the one-liner that sends one over the channel.
if ((${#host_commands[@]} == 0)); then
  fail "no block of daved-hostsim commands found"
fi
# The README's --control path, as its shell expands it for a user whose
# runtime folder is this run's, and whose USER is unset (containers, some
# CI): the path must still be the user's own, by the name `id -un` gives.
control_word=""
for line in "${shell_lines[@]}"; do
  if [[ "$line" =~ daved-hostsim\ .*--control[\ =](\"[^\"]*\"|[^\ ]+) ]]; then
    control_word="${BASH_REMATCH[1]}"
  fi
done
if [ -z "$control_word" ]; then
  fail "no daved-hostsim --control PATH command found"
  exit 1
fi
user="$(id -un)"
socket="$(env -u USER XDG_RUNTIME_DIR="$work" bash -c "printf '%s' $control_word")"
if [ "$socket" != "$work/hostsim-$user.sock" ]; then
  fail "the --control path $control_word is '$socket' for $user with USER unset"
fi
# The one-liner is run both ways: USER set, and unset.
readme_envs=("env USER=$user XDG_RUNTIME_DIR=$work" "env -u USER XDG_RUNTIME_DIR=$work")

# Starts daved-hostsim with the options given, standard input from the
# fifo $work/in, the output in $work/hostsim.log, and waits until it runs.
start_host() {
  rm -f "$work/in" && mkfifo "$work/in"
  "${built[daved-hostsim]}" "$@" <"$work/in" >"$work/hostsim.log" 2>&1 &
  host_pid=$!
  exec 3>"$work/in"
  for _ in $(seq 1 1200); do
    grep -q "running; stop with Ctrl-C" "$work/hostsim.log" && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q "running; stop with Ctrl-C" "$work/hostsim.log"; then
    fail "daved-hostsim $* did not start: $(cat "$work/hostsim.log")"
    exit 1
  fi
}
stop_host() {
  exec 3>&-
  kill "$host_pid" 2>/dev/null
  wait "$host_pid" 2>/dev/null
  host_pid=""
}

# Two control messages for sim-sferon-1 through the ConMon server, written
# by hand (CONNECT, then SEND_MESSAGE twice), so that its journal holds more
# than one line.
message_the_microphone() {
  timeout 60 perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1:8900", Proto => "udp") or die "$!\n";
    sub ask {
      my ($seq, $opcode, $rest) = @_;
      send($s, pack("v5", 0x1503, 10 + length $rest, $seq, $opcode, 0) . $rest, 0);
      for (;;) {
        defined recv($s, my $answer, 65536, 0) or die "$!\n";
        my (undef, undef, $q, $o, $status) = unpack("v5", $answer);
        return $status if $q == $seq && $o == $opcode;
      }
    }
    ask(1, 0x0100, pack("a32v", "readme", 10)) == 1 or die "CONNECT refused\n";
    for my $type (7, 8) {
      my $message = pack("nnx12a8n", 0xFFFF, 26, "KestovAu", $type);
      ask($type, 0x0400, pack("vx8a32", 0, "sim-sferon-1") . $message) == 1 or die "SEND_MESSAGE refused\n";
    }' || fail "the messages to sim-sferon-1 were not taken"
}

# An answer's lines are whole when the first line's count, for journal and
# clients, counts the lines after it; $1 says where the answer came from.
check_answer() {
  local where="$1" command="$2"
  shift 2
  local -a lines=("$@")
  if ((${#lines[@]} == 0)) || [[ "${lines[0]}" == error:* ]]; then
    fail "daved-hostsim command '$command' $where answers '${lines[*]}'"
  elif [[ "${lines[0]}" =~ ^(journal [^ ]+|clients)\ ([0-9]+)$ ]] && ((BASH_REMATCH[2] + 1 != ${#lines[@]})); then
    fail "daved-hostsim command '$command' $where answers ${#lines[@]} line(s) for '${lines[0]}'"
  fi
}

# Typed on standard input: the answer is what the terminal shows after the
# lines seen so far, up to an empty line, the program's own
# "daved-hostsim: " lines left out.
start_host --all
message_the_microphone
seen=0
for command in "${host_commands[@]}"; do
  [ -n "$command" ] || continue
  printf '%s\n' "$command" >&3
  answer=() ended=0
  for _ in $(seq 1 1200); do
    mapfile -t shown < <(tail -n +$((seen + 1)) "$work/hostsim.log")
    for ((i = 0; i < ${#shown[@]}; ++i)); do
      if [ -z "${shown[i]}" ]; then
        ended=1
        seen=$((seen + i + 1))
        break
      fi
      [[ "${shown[i]}" == "daved-hostsim: "* ]] || answer+=("${shown[i]}")
    done
    ((ended)) && break
    answer=()
    sleep 0.05
  done
  if ((ended)); then
    check_answer "typed on the terminal" "$command" "${answer[@]}"
  else
    fail "daved-hostsim command '$command' typed on the terminal has no whole answer: $(tail -n +$((seen + 1)) "$work/hostsim.log")"
  fi
done
stop_host

# Over the command channel at the README's path: the lines up to the empty
# line, and a last line "(ended)" when that came.
start_host --all --control "$socket"
message_the_microphone
send() {
  timeout 60 perl -MIO::Socket::UNIX -e '$| = 1; $s = IO::Socket::UNIX->new(shift) or die "$!\n"; print $s "@ARGV\n";
    while (<$s>) { if ($_ eq "\n") { print "(ended)\n"; last } print }' "$socket" "$@"
}
for command in "${host_commands[@]}"; do
  [ -n "$command" ] || continue
  # shellcheck disable=SC2086 # the command's own words
  mapfile -t answer < <(send $command 2>&1)
  if ((${#answer[@]} == 0)) || [ "${answer[-1]}" != "(ended)" ]; then
    fail "daved-hostsim command '$command' over the channel has no whole answer: '${answer[*]}'"
    continue
  fi
  check_answer "over the channel" "$command" "${answer[@]:0:${#answer[@]}-1}"
done
sent=0
for line in "${shell_lines[@]}"; do
  [[ "$line" == perl* ]] || continue
  # Run as the README gives it, by a user whose runtime folder is this run's.
  for readme_env in "${readme_envs[@]}"; do
    # shellcheck disable=SC2086 # the words of the env command
    if ! out="$(timeout 60 $readme_env bash -c "$line" 2>&1)"; then
      fail "'$line' ($readme_env) does not end by itself with its answer: '$out'"
    else
      mapfile -t answer <<<"$out"
      check_answer "from the README's one-liner ($readme_env)" "$line" "${answer[@]}"
    fi
  done
  # With no command after the path it sends an empty line, which is
  # answered with an error naming the commands.
  bare="${line%\"*}\""
  out="$(timeout 60 env USER="$user" XDG_RUNTIME_DIR="$work" bash -c "$bare" 2>&1)"
  if [ $? -ne 0 ] || [[ "$out" != "error: an empty line; the commands: "*help* ]]; then
    fail "'$bare' (no command) does not end with the error naming the commands: '$out'"
  fi
  sent=$((sent + 1))
done
((sent > 0)) || fail "no command-channel one-liner (perl ...) found"
stop_host

if ((failures > 0)); then
  echo "README: $failures problem(s)" >&2
  exit 1
fi
echo "README: ${#shell_lines[@]} command lines and ${#host_commands[@]} simulated-host commands checked," \
  "typed and over the channel"
