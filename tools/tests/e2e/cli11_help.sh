# Reads CLI11's --help output; sourced by the tests that read a program's
# help: the global options each command's help lists, and the emulator's
# options in its manual page.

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
