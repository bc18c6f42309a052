// make_option_docs completion|manual TEMPLATE OUT: writes the bash
// completion or the scdoc source of ferncove(1), its lists made from the
// option table. Run by the build; not installed.
#include "options/option_docs.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using namespace ferncove_cli;

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // The message leaves out the path, since main puts the template's name before it.
    if (!in)
        throw std::runtime_error("cannot read it");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test, so that a failure to flush the last bytes, as on a full disk, is
    // seen too.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string made(const std::string &kind, const std::string &text) {
    if (kind == "completion")
        return fill_template(text, completion_parts(tool_options(), tool_commands()));
    if (kind == "manual") {
        // The examples are checked in the template as written, before the generated parts are put
        // in; a failure there means that no manual is made.
        check_examples(text, "ferncove", tool_options());
        return fill_template(text, manual_parts(tool_options(), tool_commands()));
    }
    throw std::runtime_error("makes a completion or a manual, not " + kind);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::cerr << "usage: make_option_docs completion|manual TEMPLATE OUT\n";
        return 1;
    }
    try {
        // The whole text is made before OUT is opened and truncated, so a template that cannot be
        // read or filled leaves an earlier OUT as it was.
        write_file(argv[3], made(argv[1], read_file(argv[2])));
    } catch (const std::exception &e) {
        std::cerr << "make_option_docs: " << argv[2] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
