# bash completion for lumiscan. The option and name lists are held to the tool's own
# option table and the library's name tables by the tool's tests.
_lumiscan_words() {
    # Completes $cur from newline-separated words, which may hold blanks ("Edge Enhance").
    local IFS=$'\n' word
    COMPREPLY=()
    for word in $(compgen -W "$1" -- "$cur"); do
        COMPREPLY+=("$(printf '%q' "$word")")
    done
}

_lumiscan() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --mode) _lumiscan_words $'Color\nGray\nLineart\nHalftone'; return ;;
        --preset)
            _lumiscan_words "$(lumiscan presets 2>/dev/null | cut -d' ' -f1)"
            return ;;
        --page-size) _lumiscan_words $'A4\nA5\nB5\nLetter\nLegal\nExecutive\n4x6\n5x7'; return ;;
        --format) _lumiscan_words $'pnm\ntiff\npng\njpeg\npdf\nbmp'; return ;;
        --filter) _lumiscan_words $'None\nAverage\nBlur\nSharp\nEdge Enhance\nDeScreen'; return ;;
        --halftone-pattern)
            _lumiscan_words $'Checkerboard\nHoneycomb\nDark Mesh\nLight Mesh\nDiamond\nRipple\nShort Block\nTall Block\nDiagonal\nNeedlepoint\nStripe\nSpeckle'
            return ;;
        --channel) _lumiscan_words $'True\nRed\nGreen\nBlue'; return ;;
        --convert-to) _lumiscan_words $'srgb'; return ;;
        -o|--output-file|--capture|--noise-file|--write-target|-i|--icc-profile|--chart|--check) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        -d|--device-name)
            COMPREPLY=($(compgen -W "$(lumiscan -L 2>/dev/null | sed -n "s/^device \`\([^']*\)'.*/\1/p")" -- "$cur"))
            return ;;
        # Options that take a number or a name of the user's own: nothing to offer.
        --resolution|-l|-t|-x|-y|--brightness|--contrast|--highlight|--shadow|--gamma|--threshold|\
        --batch-start|--batch-count|--batch-increment|--prefix|--ocr)
            COMPREPLY=(); return ;;
        registry) COMPREPLY=($(compgen -W "list get set delete" -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-L --list-devices -d --device-name --virtual --capture --mode --resolution -l -t -x -y
            --page-size --format -o --output-file -p --progress -v --verbose -b --batch --batch-start --batch-count --batch-increment
            --batch-prompt --preset -n --dont-scan -A --all-options -V --version -h --help --brightness --contrast
            --highlight --shadow --gamma --invert --equalize --filter --halftone-pattern --threshold --channel
            --fill-dark-edge --rgb-correction --no-rgb-correction --auto-area --deskew --split -i --icc-profile --convert-to --chart --check --matrix-only
            --ocr --pdfa --json --prefix --string
            --dir --noise-file --columns --write-target" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "caps calibrate diag doctor presets preview profile registry" -- "$cur"))
    fi
}
complete -F _lumiscan lumiscan
