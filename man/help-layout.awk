# A program's --help laid out as help2man reads it, every word kept: "usage:" opens the
# synopsis, whose further forms become "or:" lines; a subcommand named there that starts a
# line (a two-column list of subcommands) and its continuation lines are indented, so that
# each becomes a tagged paragraph; "exit status:" starts a section of its own.
#   awk -v program=zalo_trace -f help-layout.awk < help.txt
BEGIN { synopsis = 0; listing = 0 }

# The word after the program's name in a synopsis form, when it is a subcommand's name.
function note_subcommand(form,    words) {
    split(form, words, " ")
    if (words[1] == program && words[2] ~ /^[a-z][a-z0-9-]*$/) {
        subcommand[words[2]] = 1
    }
}

{
    if (match($0, /^[Uu]sage: /)) {
        form = substr($0, RLENGTH + 1)
        note_subcommand(form)
        print "Usage: " form
        synopsis = 1
        next
    }
    if (synopsis && $1 == program && /^ /) {
        form = $0
        sub(/^ +/, "", form)
        note_subcommand(form)
        print "  or:  " form
        next
    }
    synopsis = 0

    if (tolower($0) ~ /^exit status:/) {
        rest = substr($0, length("exit status:") + 1)
        sub(/^ +/, "", rest)
        print "*Exit status*"
        if (rest != "") {
            print rest
        }
        listing = 0
        next
    }
    if (($1 in subcommand) && /^[a-z][a-z0-9-]*  /) {
        print "  " $0
        listing = 1
        next
    }
    if (listing && /^  /) {
        print "  " $0
        next
    }
    listing = 0
    print
}
