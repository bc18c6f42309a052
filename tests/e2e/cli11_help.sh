# Reads CLI11's --help output; sourced by the tests that compare a tool's
# options with its manual page and its completion.

# The lines of one section of the help on stdin ("Options:", "Subcommands:").
help_section() {
    awk -v head="$1:" '$0 == head { on = 1; next } /^[^ ]/ { on = 0 } on'
}

# The option names of the help on stdin: "  -q,--quiet Excludes: ..." gives
# -q and --quiet.
help_options() {
    help_section Options | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n'
}

# The commands of the help on stdin.
help_commands() {
    help_section Subcommands | awk '{ print $1 }'
}
