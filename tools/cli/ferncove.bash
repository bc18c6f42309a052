# bash completion for ferncove: commands, each command's options, folders
# for push, files for upload and --key-file.

# The word as typed, without its quoting: a backslash before a character,
# or an opening ' or " (the word being typed has no closing one yet).
_ferncove_unquoted() {
    local word=$1 plain= i
    case $word in
        \'*) word=${word#\'}; printf '%s' "${word%\'}"; return ;;
        \"*) word=${word#\"}; word=${word%\"} ;;
    esac
    for ((i = 0; i < ${#word}; i++)); do
        if [[ ${word:i:1} == \\ ]] && ((i + 1 < ${#word})); then
            ((i++))
        fi
        plain+=${word:i:1}
    done
    printf '%s' "$plain"
}

# Files (or, with -d, folders) whose names begin with the word typed, each
# whole: a name holding spaces or glob characters is neither split nor
# expanded, and bash quotes it when it is put on the line.
_ferncove_paths() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen "$1" -- "$(_ferncove_unquoted "$2")")
}

_ferncove() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    # bash splits "--key-file=FILE" at the "=" (COMP_WORDBREAKS).
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = && COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD-2]}
    fi

    local global="-h --help --version --json --key-file --retries -q --quiet -v --verbose"
    local command= i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --key-file | --retries)
                [[ ${COMP_WORDS[i+1]} == = ]] && ((i++))
                ((i++)) ;;
            -*) ;;
            *) command=${COMP_WORDS[i]}; break ;;
        esac
    done

    case $prev in
        --key-file)
            _ferncove_paths -f "$cur"
            return ;;
        --retries | --to | --max-files | --max-bytes | --exclude | --jobs | --max-delete | --settle)
            COMPREPLY=()
            return ;;
    esac

    local options=
    case $command in
        list) options="-l --long" ;;
        upload) options="--to --max-files --max-bytes" ;;
        delete) options="--max-bytes" ;;
        push) options="--max-files --max-bytes --dry-run --include-dotfiles -L --follow-links
                       --delete --exclude --jobs --full --max-delete --watch --settle" ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$global $options" -- "$cur")
        return
    fi
    case $command in
        '') mapfile -t COMPREPLY < <(compgen -W "info list upload delete push" -- "$cur") ;;
        push) _ferncove_paths -d "$cur" ;;
        upload) _ferncove_paths -f "$cur" ;;
        *) COMPREPLY=() ;;
    esac
}
complete -F _ferncove ferncove
