# shellcheck shell=bash
# Sourced by the benchmarks to read their options. A benchmark names itself
# and its usage line, declares each option with the variable that it sets and
# how its value is checked, then hands its arguments over:
#   options_usage lock "bench/lock/run.sh [--rounds N] [--against CLIENT]"
#   number_option --rounds rounds 99 "the rounds are a number"
#   program_option --against other client
#   parse_options "$@"
# Every option takes one value, and a later one overrides an earlier. A bad
# value or an option not declared ends the command with a line that says
# why and the usage line, on standard error, with status 2.
declare -A option_kinds=() option_variables=() option_details=()
options_name=
options_usage_line=

# Names the command, $1, in its error lines, and its usage line, $2.
options_usage() {
    options_name=$1
    options_usage_line=$2
}

bad_argument() {
    echo "$options_name: $1" >&2
    echo "usage: $options_usage_line" >&2
    exit 2
}

# Option $1 sets variable $2 to a whole number from 1 to $3; $4 says what it
# is, as "the rounds are a number", which the range completes.
number_option() {
    option_kinds[$1]=number
    option_variables[$1]=$2
    option_details[$1]="$3 $4"
}

# Option $1 sets variable $2 to the full path of an executable file, the
# program that $3 names ("client", "server").
program_option() {
    option_kinds[$1]=program
    option_variables[$1]=$2
    option_details[$1]=$3
}

# Option $1 hands its value to the function $2, which checks and keeps it.
call_option() {
    option_kinds[$1]=call
    option_details[$1]=$2
}

parse_options() {
    local name value most what
    while [ $# -gt 0 ]; do
        name=$1
        value=${2-}
        [ -n "${option_kinds[$name]-}" ] || bad_argument "unknown argument \"$name\""
        case ${option_kinds[$name]} in
        number)
            read -r most what <<<"${option_details[$name]}"
            # Digits alone, no leading 0, and few enough that bash's
            # arithmetic cannot overflow.
            if ! [[ $value =~ ^[1-9][0-9]{0,8}$ ]] || [ "$value" -gt "$most" ]; then
                bad_argument "$what from 1 to $most"
            fi
            printf -v "${option_variables[$name]}" '%s' "$value"
            ;;
        program)
            if ! [ -f "$value" ] || ! [ -x "$value" ]; then
                bad_argument "no ${option_details[$name]} program at \"$value\""
            fi
            printf -v "${option_variables[$name]}" '%s' "$(realpath "$value")"
            ;;
        call) "${option_details[$name]}" "$value" ;;
        esac
        shift $(($# > 1 ? 2 : 1))
    done
}
