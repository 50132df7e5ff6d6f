# bash completion for lumiscan
_lumiscan() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --mode) COMPREPLY=($(compgen -W "Color Gray Lineart Halftone" -- "$cur")); return ;;
        --format) COMPREPLY=($(compgen -W "pnm tiff png jpeg pdf bmp" -- "$cur")); return ;;
        --filter) COMPREPLY=($(compgen -W "None Average Blur Sharp DeScreen" -- "$cur")); return ;;
        --channel) COMPREPLY=($(compgen -W "True Red Green Blue" -- "$cur")); return ;;
        -o|--output-file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        -d|--device-name)
            COMPREPLY=($(compgen -W "$(lumiscan -L 2>/dev/null | sed -n "s/^device \`\([^']*\)'.*/\1/p")" -- "$cur"))
            return ;;
        registry) COMPREPLY=($(compgen -W "list get set delete" -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-L --list-devices -d --device-name --virtual --mode --resolution -l -t -x -y
            --format -o --output-file -p --progress -b --batch --batch-start --batch-count --batch-increment
            --batch-prompt -n --dont-scan -A --all-options -V --version -h --help --brightness --contrast
            --highlight --shadow --gamma --invert --equalize --filter --halftone-pattern --threshold --channel
            --fill-dark-edge --rgb-correction --no-rgb-correction --auto-area --deskew --json --prefix --string" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "caps calibrate preview registry" -- "$cur"))
    fi
}
complete -F _lumiscan lumiscan
