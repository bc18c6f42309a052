# bash completion for ferncove: commands, each command's options, folders
# for push, files for upload and --key-file.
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
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --retries | --to | --max-files | --max-bytes | --exclude | --jobs | --max-delete | --settle)
            COMPREPLY=()
            return ;;
    esac

    local options=
    case $command in
        list) options="-l --long" ;;
        upload) options="--to --max-files --max-bytes" ;;
        push) options="--max-files --max-bytes --dry-run --include-dotfiles -L --follow-links
                       --delete --exclude --jobs --full --max-delete --watch --settle" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$global $options" -- "$cur"))
        return
    fi
    case $command in
        '') COMPREPLY=($(compgen -W "info list upload delete push" -- "$cur")) ;;
        push)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur")) ;;
        upload)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur")) ;;
        *) COMPREPLY=() ;;
    esac
}
complete -F _ferncove ferncove
