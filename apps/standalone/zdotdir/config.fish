# Osmira shell integration for fish.
#
# Meant to be sourced into an interactive fish that has already read the user's own
# configuration. It adds the marks the terminal reads and keeps the user's prompt:
#   OSC 133;A        at the start of every prompt
#   OSC 133;B        at the end of the prompt text
#   OSC 633;E;<cmd>  the command line, then OSC 133;C just before the command's output
#   OSC 133;D;<n>    the exit status once the command has ended
#   OSC 7            the working directory as a file URL, at every prompt

status is-interactive; or return 0
set -q __corvel_hooks_installed; and return 0
set -g __corvel_hooks_installed 1

function __corvel_on_prompt --on-event fish_prompt
    if set -q __corvel_command_running
        printf '\e]133;D;%s\a' $__corvel_last_status
        set -e __corvel_command_running
    end
    # "string escape --style=url" keeps unreserved bytes and "/", the form a file URL needs.
    printf '\e]7;file://%s%s\a' $hostname (string escape --style=url -- $PWD)
    printf '\e]133;A\a'
end

function __corvel_on_preexec --on-event fish_preexec
    # Control characters would end the report early or reach the screen.
    set -l cmd (string replace -ra '[[:cntrl:]]' ' ' -- "$argv[1]")
    printf '\e]633;E;%s\a\e]133;C\a' "$cmd"
    set -g __corvel_command_running 1
end

function __corvel_on_postexec --on-event fish_postexec
    set -g __corvel_last_status $status
end

if set -q CORVEL_COMPACT_PROMPT; and test "$CORVEL_COMPACT_PROMPT" != 0
    function __corvel_user_fish_prompt
        set -l suffix '%'
        fish_is_root_user; and set suffix '#'
        set -l dir (basename -- $PWD)
        test "$PWD" = "$HOME"; and set dir '~'
        printf '%s %s ' $dir $suffix
    end
else if functions -q fish_prompt
    functions -c fish_prompt __corvel_user_fish_prompt
else
    function __corvel_user_fish_prompt
        printf '> '
    end
end

function fish_prompt
    __corvel_user_fish_prompt
    printf '\e]133;B\a'
end
