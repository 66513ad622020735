# Osmira shell integration for bash.
#
# Meant to be sourced into an interactive bash that has already read the user's own start-up
# files (bash reads ~/.bashrc by itself). It adds the marks the terminal reads and keeps the
# user's prompt, PROMPT_COMMAND and DEBUG trap working:
#   OSC 133;A        at the start of every prompt
#   OSC 133;B        at the end of the prompt text
#   OSC 633;E;<cmd>  the command line, then OSC 133;C just before the command's output
#   OSC 133;D;<n>    the exit status once the command has ended
#   OSC 7            the working directory as a file URL, at every prompt

[[ $- == *i* ]] || return 0
[[ -z ${__corvel_hooks_installed-} ]] || return 0
__corvel_hooks_installed=1

__corvel_at_prompt=
__corvel_command_running=
__corvel_history_mark=
__corvel_user_debug_trap=

# Percent-encodes a path for a file URL: everything but unreserved bytes and "/".
__corvel_url_path() {
  local LC_ALL=C s=$1 c hex i
  REPLY=
  for (( i = 0; i < ${#s}; i++ )); do
    c=${s:i:1}
    case $c in
      [A-Za-z0-9/._~-]) REPLY+=$c ;;
      *) printf -v hex '%%%02X' "'$c"; REPLY+=$hex ;;
    esac
  done
}

# First in PROMPT_COMMAND: the only place that still sees the command's exit status.
__corvel_precmd() {
  local status=$?
  __corvel_at_prompt=
  if [[ -n $__corvel_command_running ]]; then
    printf '\e]133;D;%d\a' "$status"
    __corvel_command_running=
  fi
  return $status
}

# Last in PROMPT_COMMAND: the prompt is drawn right after it.
__corvel_prompt_ready() {
  __corvel_url_path "$PWD"
  printf '\e]7;file://%s%s\a' "${HOSTNAME-}" "$REPLY"
  printf '\e]133;A\a'
  if [[ $PS1 != *$'\e]133;B\a'* ]]; then PS1+=$'\[\e]133;B\a\]'; fi
  __corvel_history_mark=$(HISTTIMEFORMAT= builtin history 1)
  __corvel_at_prompt=1
}

# DEBUG trap: fires before every simple command; the first one after a prompt is the start
# of the user's command line.
__corvel_preexec() {
  [[ -n $__corvel_at_prompt ]] || return 0
  case $BASH_COMMAND in __corvel_precmd* | __corvel_prompt_ready*) return 0 ;; esac
  __corvel_at_prompt=
  local line cmd
  line=$(HISTTIMEFORMAT= builtin history 1)
  if [[ -n $line && $line != "$__corvel_history_mark" ]]; then
    # "  42  the command line" (a "*" marks an edited entry)
    [[ $line =~ ^[[:space:]]*[0-9]+\*?[[:space:]]*(.*)$ ]] && cmd=${BASH_REMATCH[1]}
  else
    # Not recorded (history off, ignorespace): the first simple command is what we have.
    cmd=$BASH_COMMAND
  fi
  # Control characters would end the report early or reach the screen.
  cmd=${cmd//[[:cntrl:]]/ }
  printf '\e]633;E;%s\a\e]133;C\a' "$cmd"
  __corvel_command_running=1
}

__corvel_debug_trap() {
  local status=$?
  __corvel_preexec
  if [[ -n $__corvel_user_debug_trap ]]; then
    (exit $status)
    eval "$__corvel_user_debug_trap"
  fi
}

if [[ -n ${CORVEL_COMPACT_PROMPT-} && $CORVEL_COMPACT_PROMPT != 0 ]]; then
  PS1='\W \$ '
fi

# Our DEBUG trap is installed at the first prompt, at the top level: while this file is being
# sourced bash hides the user's own DEBUG trap from it, and only there can we read it to keep
# running it after ours.
__corvel_install_debug_trap='__corvel_existing=$(trap -p DEBUG)
if [[ -n $__corvel_existing && $__corvel_existing != *__corvel_debug_trap* ]]; then
  eval "__corvel_extract() { set -- $__corvel_existing; __corvel_user_debug_trap=\$3; }"
  __corvel_extract
  unset -f __corvel_extract
fi
unset __corvel_existing
trap __corvel_debug_trap DEBUG
__corvel_install_debug_trap='

if [[ "$(declare -p PROMPT_COMMAND 2>/dev/null)" == "declare -a"* ]]; then
  PROMPT_COMMAND=(__corvel_precmd "${PROMPT_COMMAND[@]}" 'eval "$__corvel_install_debug_trap"' __corvel_prompt_ready)
else
  # A user's PROMPT_COMMAND that ends in ";" or a newline must not leave an empty command.
  __corvel_existing=${PROMPT_COMMAND-}
  while [[ $__corvel_existing == *[\;[:space:]] ]]; do __corvel_existing=${__corvel_existing%?}; done
  PROMPT_COMMAND="__corvel_precmd${__corvel_existing:+; $__corvel_existing}; "'eval "$__corvel_install_debug_trap"'"; __corvel_prompt_ready"
  unset __corvel_existing
fi
