// The table itself; option_table.hpp says what reads it.
#include "options/option_table.hpp"

#include "commands/commands.hpp"
#include "watch/push_watch.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace ferncove_cli {
namespace {

// 1 TiB, or 1099511627776 bytes: the highest value both --max-bytes entries accept. The shift is
// done in std::uintmax_t because shifting a plain int by 40 places would be undefined where int
// has 32 bits.
constexpr std::uintmax_t most_request_bytes = std::uintmax_t{1} << 40;

// 16777216 -> "16MiB": the largest unit that divides the count, as
// parse_size() reads it back.
std::string size_text(std::uintmax_t bytes) {
    // The index of a unit is the number of times the count was divided by 1024, so the order
    // matters and no unit may be left out between two others. The loop below takes its bound from
    // the array's size, so a larger unit can be added at the end without another change here.
    static constexpr const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    // Divides only while nothing is lost, so the text names the exact count: 16777216 becomes
    // 16384, then 16, which 1024 does not divide, and gives "16MiB"; 1536 leaves a remainder of
    // 512 at once and stays "1536B". Zero is divisible without end and so is stopped by its own
    // test, giving "0B". The last test keeps the index inside the array: 2 to the power of 50
    // stops at "1024TiB".
    while (bytes != 0 && bytes % 1024 == 0 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    return std::to_string(bytes) + units[unit];
}

// The entries are filled by position: id, names, value name, help, rule, default text, completion
// kind, choices, commands, manual. An empty value name makes a flag, and an empty command list
// makes a global option. The first command listed is the one whose manual section describes the
// option; the others refer to it. Table order is the order in the manual. Defaults come from the
// option structures themselves, so the texts follow when those change. --max-bytes has two entries
// because delete has its own wording; no command may appear in both, or it would list the option
// twice.
std::vector<option_entry> make_options() {
    // clang-format off
    return {
        {option_id::help, "-h,--help", "",
         "Print this help message and exit",
         {}, "", completes::nothing, {}, {},
         R"man(Print the options (of the tool, or of a command, followed by the
global options) and exit.)man"},
        {option_id::version, "--version", "",
         "Display program version information and exit",
         {}, "", completes::nothing, {}, {},
         R"man(Print the tool's version and those of the libraries it runs with.)man"},
        {option_id::json, "--json", "",
         "Print results as JSON",
         {}, "", completes::nothing, {}, {},
         R"man(Print results as JSON, every value exact: exactly one JSON value on
stdout for every run, success or failure, but for *push --watch*,
which prints one a line for each round (see *JSON OUTPUT*).)man"},
        {option_id::key_file, "--key-file", "FILE",
         "Read the API key from this file (default: $FERNCOVE_API_KEY)",
         {}, "", completes::files, {}, {},
         R"man(Read the API key from _FILE_: a regular file, a pipe or a FIFO.)man"},
        {option_id::retries, "--retries", "N",
         "Retry a request that cannot reach the service this many times (a refusal is never retried)",
         {value_rule::count, 0, 10}, std::to_string(retry_policy{}.retries), completes::nothing, {}, {},
         R"man(Retry a request that cannot reach the service up to _N_ times (@range@,
default @default@), after pauses of 1 s, 2 s, 4 s, ... (at most 30 s).
Each retry is told once on stderr, naming the request when there are
several ("request 3 of 11: upload failed: cannot reach the service;
retry 1 of 2 in 1 s"). A refusal is never retried. An upload that
reached the 60 s limit is sent again in smaller requests instead (see
*--max-bytes*).)man"},
        {option_id::quiet, "-q,--quiet", "",
         "Print errors only",
         {}, "", completes::nothing, {}, {},
         R"man(Print errors only: no progress, notices or summary line. *--json*
output and a dry run's changes are still printed.)man"},
        {option_id::verbose, "-v,--verbose", "",
         "Also print each request with its files and outcome, and each unchanged file",
         {}, "", completes::nothing, {}, {},
         R"man(Also print each request on stderr as it ends, with its outcome and
each path it uploaded or deleted ("request 1: 2 files, 9 B:
uploaded", "deletion request 1: 2 paths: deleted", then one line a
path), in *push*, *upload*, *delete* and every round of
*push --watch*; each file left out as unchanged, and each dot-file
and entry the ignore rules left out.)man"},
        {option_id::list_long, "-l,--long", "",
         "Each entry with its type (d: a folder), size and update time (UTC), as ls -l shows them; with --json, every member the service gave",
         {}, "", completes::nothing, {}, {"list"},
         R"man(Each entry as *ls -l* shows it, from what the service's
listing gives: *d* for a folder, *-* for a file (*?* when the
service did not say); the size, in bytes, or in units of 1024
("2.9 KiB") when stdout is a terminal; the last update time in
UTC, "2024-06-04 10:20:30"; the path. A member the service did
not give is shown as *-*. For example:

```
d     -  2024-06-04 10:20:30  _downloads
-  3000  2024-06-04 10:20:30  _downloads/archive.zip
-    10  2024-06-04 10:20:30  index.html
```

With *--json*, an array of one object an entry with every
member the service gave: "path" (null when it gave none),
"size" (bytes), "sha1_hash" (40 hexadecimal digits, lower case),
"is_directory" and "updated_at" (the service's text); a member
the service gave with another type is left out.)man"},
        {option_id::upload_to, "--to", "DIR",
         "The site folder to put plain FILEs in",
         {}, "", completes::nothing, {}, {"upload"},
         R"man(The site folder to put plain _FILE_ arguments in, from the
site's root: */docs* and *docs/* are both *docs*.)man"},
        {option_id::delete_max_bytes, "--max-bytes", "SIZE",
         "At most this many bytes of names per request, e.g. 8MiB",
         {value_rule::size, 1, most_request_bytes}, size_text(batch_limits{}.max_bytes), completes::nothing, {}, {"delete"},
         R"man(At most _SIZE_ bytes of form per request (default @default@, units as
for *push*).)man"},
        {option_id::dry_run, "--dry-run", "",
         "Show what would be sent and deleted; change nothing",
         {}, "", completes::nothing, {}, {"push"},
         R"man(Show what would change: each request with its files, in the order
sent (the pages' last), and each deletion (a folder's contents
included; those made before the uploads first), then the totals, unchanged files counted, and
what is left out; change nothing. The requests are those the
push makes from the same state, planned by the same rule: the
first as large as before any rate is measured, the later ones as
on a link that carries *--max-bytes* in 15 s at each of the
*--jobs*. When a request of at least 256 KiB (enough to measure
the link) is followed by one of several files, a last line says
where the real run may differ: a slower link, measured on the way, makes the
later requests smaller and more, and a request that reaches the
time limit is split. Unchanged files are listed
only with *-v*; with *-q* only the upload and delete lines are
printed. It ends with the status the real run would end with
before sending.)man"},
        {option_id::full, "--full", "",
         "Read and send every file, also those the record of earlier pushes says the site holds unchanged",
         {}, "", completes::nothing, {}, {"push"},
         R"man(Read and send every file, also those the site or the record says
are unchanged or whose recorded identity stands for their content.)man"},
        {option_id::delete_missing, "--delete", "",
         "Delete the site's paths that the folder does not have, and first a site file where the folder has a folder, or the reverse",
         {}, "", completes::nothing, {}, {"push"},
         R"man(Also delete the site's paths that the folder does not have. A
folder is deleted only when every path below it is deleted too;
skipped, excluded and (without *--include-dotfiles*) dot-paths
are kept with every folder above them. First, before any
upload, it deletes each stale path: a site folder where the
folder has a file, or a site file where the folder has a
folder. The site holds a folder at a path it lists paths
below, and a file at a listed path with nothing below it that
the record holds as uploaded; any other listed path may be an
empty folder and is left alone. Without *--delete*, a stale
path makes *push* refuse before sending anything (exit status
9).)man"},
        {option_id::max_delete, "--max-delete", "N",
         "Refuse --delete when it would remove more paths than this (a folder's contents counted)",
         {value_rule::count, 0, std::numeric_limits<std::uintmax_t>::max()}, std::to_string(push_options{}.max_delete), completes::nothing, {}, {"push"},
         R"man(Refuse *--delete*, before anything is uploaded or deleted, when
it would remove more than _N_ paths, a folder's contents
counted (default @default@).)man"},
        {option_id::exclude, "--exclude", "PATTERN",
         "Leave out what this pattern matches (repeatable), in gitignore's syntax, as if after the lines of the folder's .ferncoveignore (any subfolder may hold one too)",
         {}, "", completes::nothing, {}, {"push"},
         R"man(Leave out what _PATTERN_ matches (repeatable), in the syntax of
*.ferncoveignore*: the patterns count as lines of the root's
*.ferncoveignore* after its own, so a subfolder's file decides over
them. A pattern that names nothing is refused.)man"},
        {option_id::include_dotfiles, "--include-dotfiles", "",
         "Also upload (and --delete) files and folders whose names start with '.'",
         {}, "", completes::nothing, {}, {"push"},
         R"man(Also upload (and delete) files and folders whose names start
with *.*.)man"},
        {option_id::follow_links, "-L,--follow-links", "",
         "Follow every link, out of the folder too: send the file it leads to under the link's name, walk the folder it leads to below it",
         {}, "", completes::nothing, {}, {"push"},
         R"man(Follow every link, out of _DIR_ too. A link to a regular file
is sent under the link's own path with the content of the file
it leads to, opened once, hashed and sent from that open file;
a link to a folder is walked below the link's path, under each
link that leads to it (two doc folders whose *\_static* links to
one shared folder each get its files). Skipped with their
reason: a link to a folder it lies in ("a loop, not
followed"), links that lead to each other, a dangling link and
a link to anything but a regular file or a folder. What is
reached so is judged as any entry of _DIR_: the ignore rules by
the link's path (a link to a folder matches a pattern for
folders), names that cannot be carried, the key file, copies of
the key and the state folder, which are never sent. Each file
reached through a link is opened again, links followed, only
while its path still leads to the file the walk found (its
device and inode); one that leads elsewhere since is skipped
("the link was changed since the folder was read"). With
*--watch*, changes to files outside _DIR_ start no round; they
are sent by the next round that something inside _DIR_ starts.)man"},
        {option_id::jobs, "--jobs", "N",
         "Send this many requests at once",
         {value_rule::count, 1, most_jobs}, std::to_string(push_options{}.jobs), completes::nothing, {}, {"push"},
         R"man(Send this many requests at once (@range@, default @default@).)man"},
        {option_id::max_files, "--max-files", "N",
         "At most this many files per upload request",
         {value_rule::count, 1, 100000}, std::to_string(batch_limits{}.max_files), completes::nothing, {}, {"push", "upload"},
         R"man(At most _N_ files per upload request (@range@, default @default@).)man"},
        {option_id::max_bytes, "--max-bytes", "SIZE",
         "At most this many bytes per request, e.g. 8MiB (a larger file goes alone)",
         {value_rule::size, 1, most_request_bytes}, size_text(batch_limits{}.max_bytes), completes::nothing, {}, {"push", "upload"},
         R"man(At most _SIZE_ bytes per request (default @default@; units *B*,
*K*/*KB*/*KiB*, *M*..., *G*..., *T*..., powers of 1024). A larger
file goes alone; a deletion request carries at most _SIZE_ bytes
of form. Upload requests are also sized to the link so that each
stays well inside the 60 s limit: push sends the largest files
first (the pages after the other files), but until a rate is measured a request carries at most
1 MiB (starting at the largest file that fits, or the smallest
file alone) and requests go one at a time until one has
succeeded; then each carries about 15 s at the rate seen, shared
by the *--jobs*. The rate counts only the time requests spend in
transfer (not the record's sync before a request, nor the wait
for a free job). A file that would take more than about 50 s at
that shared rate but not alone waits for the requests running,
goes alone, and holds the others back until it is through; one
that would take more than that alone is refused by name. A request that
reaches the limit is not retried as it was: its files go again,
in requests of at most half its bytes; a single file that
reaches it beside other requests goes again alone, and one that
reaches it alone is named as too large for the link.)man"},
        {option_id::watch, "--watch", "",
         "After the push, watch the folder and push again what changes, until SIGINT or SIGTERM",
         {}, "", completes::nothing, {}, {"push"},
         R"man(After the push, watch the folder and every folder below it
(inotify, no polling; links are never followed, even with
*--follow-links*, dot-folders
are not watched without *--include-dotfiles*) and push again
each time something below it has changed and the folder has
been quiet for the settle time: each round is a whole push,
under the same rules and options (*--delete* included), so a
change is never missed, and an unchanged file costs a look at
its identity. The watch starts with "watching DIR (Ctrl-C
stops)" on stderr. Each round that changed the site prints one
line on stdout naming what it changed, at most 10 paths of each
kind and then "and N more": "12:03:04 uploaded 2 files (12
KiB): about.html, style.css; deleted 1 path: old.css" (the
first round always, ending with its count of unchanged files);
with *-v* every request and path of every round is named too;
*-q* prints only failures. With *--delete*, deletions past
*--max-delete* are held back while the uploads go on, said once
each round that holds them ("held back 25 deletions: more than
*--max-delete* 20 allows (uploads go on); to make them, run
ferncove push DIR *--delete --max-delete* 25 once, or watch
with that *--max-delete*"). A failed round (the service unreachable, a
refusal, a file that cannot be read) is told on stderr, "round
failed: ..." with what it had done, and tried again at the next
change or after a pause of 1 s, doubled at each failure in a row
up to 60 s; it does not end the watch. A notice a round said is
not said again by the next round (what a round did is named each
round). When the system's queue of events overflows, or a
folder inside DIR is moved, that is said once and every round
reads all of DIR; when the system's limit of watches
(*fs.inotify.max_user_watches*) is reached, that is said once
and, while folders are left unfollowed, rounds also run every
few seconds (at most 30 s apart). Every round pushes the folder
opened when the watch began, never what its path leads to
later, and a round deletes nothing once that folder has left its
path: a folder gone is never taken for one emptied. The watch
then waits for it, saying so ("the folder DIR is gone; waiting
for the folder DIR to be back ..."), and goes on when it is back
at its path, or when a folder is made again there (a clean
rebuild): a real folder of the same owner, reached without a
link unless DIR was given through one, at the same place; it is
watched and pushed from then on. A link put at the path or on
the way to it, a folder of another user or a file is never read
and nothing is sent from it; that is said and the watch keeps
waiting. SIGINT (Ctrl-C) or SIGTERM is the watch's normal end,
once the request in progress has ended: a summary of the whole
watch on stderr ("the watch ran 12 rounds (1 failed): uploaded
40 files (1.2 MiB), deleted 3 paths") and status 130 or 143, as
for any command so stopped, so that a script around it stops
too. A missing or refused API key ends it with status 6, a
folder that cannot be opened at the start with status 5. Not
with *--dry-run*.
A progress line is drawn for the first round alone.)man"},
        {option_id::settle, "--settle", "MS",
         "With --watch, push once the folder has been quiet this many milliseconds",
         {value_rule::count, least_settle_ms, most_settle_ms}, std::to_string(watch_options{}.settle.count()), completes::nothing, {}, {"push"},
         R"man(With *--watch*, the quiet time before a round, in milliseconds
(@range@, default @default@): a generator's rebuild then goes in
one round, and a file still being written waits for it. A
folder that is never quiet still gets a round at the latest 20
settle times after the first change it gathers. A file
that changes while it is sent is not recorded, so the next
round sends it again.)man"},
    };
    // clang-format on
}

} // namespace

// Every call returns the same vector. The pointers that options_of() takes into it therefore stay
// valid until the program ends, which they would not if each call built a table of its own.
const std::vector<option_entry> &tool_options() {
    // Built at the first call, not at program start, so code that runs during static
    // initialisation can use the table too. The language makes this first construction happen once
    // even when several threads arrive together, and since the vector is const, later readers need
    // no lock.
    static const std::vector<option_entry> options = make_options();
    return options;
}

// Like the options, the commands are built once and shared by reference. The names here are what
// the option entries' command lists are compared with, so renaming a command means changing it in
// those lists as well; otherwise takes() no longer finds its options and they vanish from its
// synopsis, its manual section and its completion.
const std::vector<command_spec> &tool_commands() {
    // By position: name, help, operand name, operand help, how many operands, and how the operand
    // completes. The order is the one users see in the synopsis, in the completion's list of
    // commands and in command_names_text(). Only upload (files) and push (folders) complete their
    // operand from local paths; the operands of info, list and delete name things on the service,
    // so completion_parts() makes no operand arm for them.
    static const std::vector<command_spec> commands = {
        {"info", "Show a site's public information (no key needed)", "SITE",
         "The site's name (required: no key is sent, so the service cannot tell which site is "
         "meant otherwise)",
         command_spec::one, completes::nothing},
        {"list", "List the files of your site", "DIR", "Only this folder",
         command_spec::optional_one, completes::nothing},
        {"upload", "Upload files to your site", "FILE",
         "A local file (sent under its base name) or LOCAL=REMOTE", command_spec::many,
         completes::files},
        {"delete",
         "Delete files from your site; a path it does not hold is refused, and then nothing is "
         "deleted",
         "PATH", "A path on the site", command_spec::many, completes::nothing},
        {"push",
         "Upload every file below a local folder under its relative path; links are followed out "
         "of the folder only with --follow-links",
         "DIR", "The local folder", command_spec::one, completes::folders},
    };
    return commands;
}

// No list of commands means that the option belongs to the tool as a whole, as --json and
// --key-file do. A new entry whose command list is left empty by mistake therefore turns up among
// the global options of the manual and the completion, not under a command.
bool is_global(const option_entry &option) {
    return option.commands.empty();
}

// The comparison is exact, letter case included. A global option has an empty list, so the answer
// for it is false whatever the command: callers that want the global options too must ask
// is_global(). This keeps the lists of a single command free of them, so --json does not appear
// again under push.
bool takes(const option_entry &option, const std::string &command) {
    return std::find(option.commands.begin(), option.commands.end(), command) !=
           option.commands.end();
}

// Splits the names at commas and keeps their order, so front() is the first name written in the
// table, the one the synopsis shows. There is at least one word even for an empty text, which is
// why callers may use front() without a test. Blanks are not trimmed: "-h, --help" would give a
// second word that starts with a space and matches nothing typed, so the table must write its
// names without blanks.
std::vector<std::string> option_words(const option_entry &option) {
    std::vector<std::string> words;
    std::string::size_type start = 0;
    // For "-h,--help" the first pass finds the comma at 2, takes "-h" and sets the start to 3; the
    // second finds no comma, takes "--help" and leaves the loop. The start may equal the size,
    // after a comma at the very end or for an empty text, and that pass then adds an empty word.
    while (start <= option.names.size()) {
        const std::string::size_type end = option.names.find(',', start);
        // When no comma is left, `end` is npos and the difference is a huge count, which substr()
        // cuts to what remains of the text. The last name thus needs no case of its own, but the
        // test for npos must come before `end + 1`, which would wrap round to 0 and start the
        // split again.
        words.push_back(option.names.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return words;
}

// Puts the limits of a rule into the words that replace @range@ in the manual, so the page and the
// rule cannot differ. The numbers are written plainly, without units: a size limit such as that of
// --max-bytes would read as a long count of bytes, and the manual texts of those entries use
// @default@ alone.
std::string range_text(const value_rule &rule) {
    // The largest std::uintmax_t stands for no upper limit, and printing it would only puzzle the
    // reader. --max-delete, from 0 to that value, reads "0 or more", while --max-files reads "1 to
    // 100000". Both ends belong to the range.
    if (rule.highest == std::numeric_limits<std::uintmax_t>::max())
        return std::to_string(rule.lowest) + " or more";
    return std::to_string(rule.lowest) + " to " + std::to_string(rule.highest);
}

// Gives "info, list, upload, delete or push" for the present table. Each name is preceded by its
// separator: none for the first, " or " for the last, a comma for those between. The test for the
// first comes before the test for the last, so a table with a single command would give its bare
// name without a leading " or ". The text is built anew at each call and belongs to the caller.
std::string command_names_text() {
    const std::vector<command_spec> &commands = tool_commands();
    std::string text;
    for (std::size_t i = 0; i < commands.size(); ++i)
        text += (i == 0 ? "" : i + 1 == commands.size() ? " or " : ", ") + commands[i].name;
    return text;
}

} // namespace ferncove_cli
