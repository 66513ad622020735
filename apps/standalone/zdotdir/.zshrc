# Osmira shell integration for zsh.
#
# The session starts zsh with ZDOTDIR pointing here. This file first loads the user's own
# start-up files from their real ZDOTDIR (CORVEL_USER_ZDOTDIR, else CORVEL_USER_HOME), so
# their shell behaves as it would outside Osmira, then adds the marks the terminal reads:
#   OSC 133;A        at the start of every prompt
#   OSC 133;B        at the end of the prompt text
#   OSC 633;E;<cmd>  the command line, then OSC 133;C just before the command's output
#   OSC 133;D;<n>    the exit status once the command has ended
#   OSC 7            the working directory as a file URL, at every prompt

# A user file that sources this one again while it is being loaded: the outer run adds the
# hooks once the user's files are done.
if [[ -n ${__corvel_loading_user_config-} ]]; then return 0; fi

# Load the user's configuration exactly once; ZDOTDIR is theirs from here on, so nested zsh
# shells and the user's own scripts see what they expect.
if [[ -z ${__corvel_user_config_loaded-} ]]; then
  __corvel_user_config_loaded=1
  __corvel_loading_user_config=1
  typeset -g __corvel_own_zdotdir=${ZDOTDIR:-}
  typeset -g __corvel_user_zdotdir=${CORVEL_USER_ZDOTDIR:-${CORVEL_USER_HOME:-$HOME}}
  # Never load ourselves again as the "user's" files.
  if [[ -n $__corvel_own_zdotdir && ${__corvel_user_zdotdir:A} == ${__corvel_own_zdotdir:A} ]]; then
    __corvel_user_zdotdir=${CORVEL_USER_HOME:-$HOME}
  fi
  if [[ -n $__corvel_user_zdotdir ]]; then
    ZDOTDIR=$__corvel_user_zdotdir
  else
    unset ZDOTDIR
  fi
  # Their .zshenv may move ZDOTDIR (a common way to keep zsh files in ~/.config/zsh); the
  # files after it are then read from the new place, as zsh itself would.
  if [[ -r ${ZDOTDIR:-$HOME}/.zshenv ]]; then source "${ZDOTDIR:-$HOME}/.zshenv"; fi
  if [[ -o login && -r ${ZDOTDIR:-$HOME}/.zprofile ]]; then source "${ZDOTDIR:-$HOME}/.zprofile"; fi
  if [[ -r ${ZDOTDIR:-$HOME}/.zshrc ]]; then source "${ZDOTDIR:-$HOME}/.zshrc"; fi
  if [[ -o login && -r ${ZDOTDIR:-$HOME}/.zlogin ]]; then source "${ZDOTDIR:-$HOME}/.zlogin"; fi
  unset __corvel_own_zdotdir __corvel_user_zdotdir __corvel_loading_user_config
fi

# Hooks are installed once per shell, whatever re-sources this file.
if [[ -o interactive && -z ${__corvel_hooks_installed-} ]]; then
  typeset -g __corvel_hooks_installed=1
  typeset -g __corvel_command_running=
  typeset -g __corvel_last_status=0
  typeset -g __corvel_prompt_mark_b=$'%{\e]133;B\a%}'

  # Percent-encodes a path for a file URL: everything but unreserved bytes and "/".
  __corvel_url_path() {
    emulate -L zsh
    local LC_ALL=C c hex
    REPLY=
    local i
    for (( i = 1; i <= ${#1}; i++ )); do
      c=${1[i]}
      case $c in
        [A-Za-z0-9/._~-]) REPLY+=$c ;;
        *) printf -v hex '%%%02X' "'$c"; REPLY+=$hex ;;
      esac
    done
  }

  # First precmd hook: the only place that still sees the command's exit status.
  __corvel_precmd_status() {
    __corvel_last_status=$?
    emulate -L zsh
    if [[ -n $__corvel_command_running ]]; then
      printf '\e]133;D;%d\a' "$__corvel_last_status"
      __corvel_command_running=
    fi
  }

  # Last precmd hook: the prompt is drawn right after it, and a theme that rebuilt PROMPT in
  # an earlier hook still gets its end mark.
  __corvel_precmd_prompt() {
    emulate -L zsh
    __corvel_url_path "$PWD"
    printf '\e]7;file://%s%s\a' "${HOST-}" "$REPLY"
    printf '\e]133;A\a'
    if [[ $PROMPT != *$'\e]133;B\a'* ]]; then PROMPT+=$__corvel_prompt_mark_b; fi
  }

  __corvel_preexec() {
    emulate -L zsh
    # Control characters would end the report early or reach the screen; the command line
    # is shown, never executed, so blanks in their place are enough.
    local cmd=${1//[[:cntrl:]]/ }
    printf '\e]633;E;%s\a\e]133;C\a' "$cmd"
    __corvel_command_running=1
  }

  # Whatever options the user's files set (nounset, ksharrays, ...), this runs as plain zsh.
  () {
    emulate -L zsh
    if [[ -n ${CORVEL_COMPACT_PROMPT-} && $CORVEL_COMPACT_PROMPT != 0 ]]; then
      PROMPT='%1~ %# '
    fi
    autoload -Uz add-zsh-hook
    typeset -ga precmd_functions
    precmd_functions=(__corvel_precmd_status ${precmd_functions:#__corvel_precmd_status})
    add-zsh-hook precmd __corvel_precmd_prompt
    add-zsh-hook preexec __corvel_preexec
  }
fi
