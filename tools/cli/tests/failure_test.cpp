// How library failures map to the tool's exit statuses and lines.
#include "base/failure.hpp"
#include "base/session.hpp"
#include "output/failure_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace ferncove_cli;
using ferncove::operation;

namespace {

struct mapping_case {
    std::int32_t code;
    operation op;
    int exit_status;
};

TEST(ExitStatus, EachLibraryCodeMapsToItsKind) {
    const std::vector<mapping_case> cases = {
        {FERNCOVE_ERR_RESOURCES, operation::info, 7},
        {FERNCOVE_ERR_RESOURCES, operation::upload, 7},
        {FERNCOVE_ERR_TRANSFER, operation::list, 2},
        {FERNCOVE_ERR_TRANSFER, operation::delete_files, 2},
        {FERNCOVE_ERR_TRANSFER, operation::upload, 2},
        {FERNCOVE_ERR_NOT_JSON, operation::info, 4},
        {FERNCOVE_ERR_NOT_JSON, operation::list, 4},
        {FERNCOVE_ERR_NO_KEY, operation::upload, 6},
        {FERNCOVE_ERR_CONTENT, operation::info, 4},
        {FERNCOVE_ERR_CONTENT, operation::list, 4},
    };
    for (const mapping_case &c : cases) {
        const ferncove::error e(c.code, c.op);
        EXPECT_EQ(exit_status(kind_of(e)), c.exit_status)
            << "code " << c.code << " of " << operation_name(c.op);
    }
}

// The help text's entry for `status`: its line and the lines that go on
// from it, up to the next status.
std::string help_entry(const std::string &help, int status) {
    const std::string start = "\n  " + std::to_string(status) + "  ";
    const std::size_t begin = help.find(start);
    if (begin == std::string::npos)
        return {};
    std::size_t end = begin + start.size();
    // A line that goes on an entry starts with more spaces than a status.
    while ((end = help.find('\n', end)) != std::string::npos &&
           help.compare(end, 6, "\n     ") == 0)
        ++end;
    return help.substr(begin + 1, end == std::string::npos ? end : end - begin - 1);
}

// An entry's text with its line breaks and indents folded into single
// spaces.
std::string folded(std::string_view text) {
    std::string out;
    bool in_space = false;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n';
        if (space && !in_space && !out.empty())
            out += ' ';
        else if (!space)
            out += c;
        in_space = space;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string lower(std::string text) {
    for (char &c : text)
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

// Every status the tool can end with has its entry in the table, and --help
// prints each entry whole, under its own number, holding its keyword.
TEST(ExitStatus, ValuesMatchTheHelpText) {
    const std::vector<int> statuses = {
        0,
        exit_status(failure_kind::usage),
        exit_status(failure_kind::request_failed),
        exit_status(failure_kind::refused),
        exit_status(failure_kind::unexpected_answer),
        exit_status(failure_kind::local_file),
        exit_status(failure_kind::missing_key),
        exit_status(failure_kind::resources),
        exit_status(failure_kind::delete_limit),
        exit_status(failure_kind::site_conflict),
        exit_status(failure_kind::interrupted),
        exit_status(failure_kind::terminated),
    };
    std::vector<int> in_table;
    for (const exit_status_entry &e : exit_statuses())
        in_table.push_back(e.status);
    EXPECT_EQ(in_table, statuses);
    const std::string help = exit_status_help();
    std::size_t entries = 0;
    for (const exit_status_entry &e : exit_statuses()) {
        const std::string entry = help_entry(help, e.status);
        EXPECT_FALSE(entry.empty()) << "no entry for " << e.status << " in:\n" << help;
        entries += entry.empty() ? 0 : 1;
        EXPECT_EQ(folded(entry), std::to_string(e.status) + " " + folded(e.meaning));
        EXPECT_NE(lower(entry).find(lower(std::string(e.keyword))), std::string::npos)
            << "the entry for " << e.status << " lacks \"" << e.keyword << "\": " << entry;
        for (std::size_t at = 0, end; at < entry.size(); at = end + 1) {
            end = std::min(entry.find('\n', at), entry.size());
            EXPECT_LE(end - at, 80u) << entry;
        }
    }
    // Every entry is one of these: no status is described twice or left over.
    std::size_t lines_with_a_status = 0;
    for (std::size_t at = help.find("\n  "); at != std::string::npos;
         at = help.find("\n  ", at + 1))
        lines_with_a_status += help.compare(at, 5, "\n    ") != 0 ? 1 : 0;
    EXPECT_EQ(lines_with_a_status, entries) << help;
}

// A command whose output cannot be written fails with the status of a
// local file that cannot be read, as it always has, and says so on err.
TEST(ExitStatus, OutputThatCannotBeWrittenIsAFailure) {
    EXPECT_EQ(exit_status(failure_kind::output_unwritable), exit_status(failure_kind::local_file));
    for (const bool json : {false, true}) {
        std::ostream out(nullptr); // no buffer: every write fails
        std::ostringstream err;
        global_options options;
        options.json = json;
        session s(options, out, err);
        EXPECT_EQ(run_reported(s, [](session &run) { run.out << "written"; }), 5) << json;
        EXPECT_EQ(err.str(), "ferncove: cannot write the output\n") << json;
    }
}

// A failure line is "OPERATION failed: EXPLANATION" on one line, the
// explanation told by what the code means for the operation (3 is no key
// for an upload, an answer that is not JSON otherwise): the same for every
// operation, and another for every other meaning.
TEST(FailureLine, NamesTheOperationAndWhatWentWrong) {
    const std::vector<std::pair<std::int32_t, operation>> cases = {
        // Shown only once the tool has found that the service cannot be
        // reached: a refusal is told apart before.
        {FERNCOVE_ERR_TRANSFER, operation::list}, {FERNCOVE_ERR_TRANSFER, operation::delete_files},
        {FERNCOVE_ERR_TRANSFER, operation::info}, {FERNCOVE_ERR_TRANSFER, operation::upload},
        {FERNCOVE_ERR_NOT_JSON, operation::info}, {FERNCOVE_ERR_NO_KEY, operation::upload},
        {FERNCOVE_ERR_CONTENT, operation::list},  {FERNCOVE_ERR_RESOURCES, operation::delete_files},
    };
    std::map<ferncove::result, std::string> explanation_of;
    for (const auto &[code, op] : cases) {
        SCOPED_TRACE(code);
        const std::string line = describe(ferncove::error(code, op));
        const std::string head = std::string(operation_name(op)) + " failed: ";
        ASSERT_TRUE(line.starts_with(head)) << line;
        const std::string explanation = line.substr(head.size());
        EXPECT_FALSE(explanation.empty());
        EXPECT_EQ(explanation.find('\n'), std::string::npos) << line;
        const auto [known, first] =
            explanation_of.emplace(ferncove::error(code, op).meaning(), explanation);
        EXPECT_EQ(known->second, explanation) << "another explanation for the same meaning";
    }
    std::set<std::string> explanations;
    for (const auto &[meaning, explanation] : explanation_of)
        EXPECT_TRUE(explanations.insert(explanation).second)
            << "two meanings share the explanation " << explanation;
}

// The exit statuses of the table are those the manual page and the README
// describe, each description holding the status's keyword.
TEST(ExitStatus, TableMatchesTheManPageAndTheReadme) {
    const auto read = [](const std::string &file) {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        EXPECT_TRUE(in.good() || in.eof()) << file;
        return text.str();
    };
    // The manual page: "*N*" (or "*130*, *143*") on a line of its own, its
    // text on the tab-indented lines below.
    std::map<int, std::string> in_man_page;
    {
        const std::string page = read(FERNCOVE_SOURCE_DIR "/docs/man/ferncove.1.scd");
        const std::size_t begin = page.find("\n# EXIT STATUS\n");
        ASSERT_NE(begin, std::string::npos);
        const std::size_t end = page.find("\n# ", begin + 1);
        std::istringstream lines(page.substr(begin, end - begin));
        std::vector<int> current;
        for (std::string line; std::getline(lines, line);) {
            if (std::regex_match(line, std::regex(R"(\*[0-9]+\*(, \*[0-9]+\*)*)"))) {
                current.clear();
                const std::regex number(R"([0-9]+)");
                for (std::sregex_iterator it(line.begin(), line.end(), number), none; it != none;
                     ++it)
                    current.push_back(std::stoi(it->str()));
            } else if (line.starts_with('\t')) {
                for (const int status : current)
                    in_man_page[status] += line + "\n";
            } else if (!line.empty()) {
                current.clear();
            }
        }
    }
    // The README: the rows "| N | text |" of its table of statuses.
    std::map<int, std::string> in_readme;
    {
        const std::string readme = read(FERNCOVE_SOURCE_DIR "/tools/cli/README.md");
        const std::regex row(R"(\n\| ([0-9]+) \| ([^\n]*) \|)");
        for (std::sregex_iterator it(readme.begin(), readme.end(), row), none; it != none; ++it)
            in_readme[std::stoi((*it)[1].str())] = (*it)[2].str();
    }
    const auto without_markup = [](std::string text) {
        std::erase(text, '*');
        std::erase(text, '`');
        return lower(folded(text));
    };
    for (const auto &[where, descriptions] :
         {std::pair{"the manual page", in_man_page}, std::pair{"the README", in_readme}}) {
        SCOPED_TRACE(where);
        std::vector<int> statuses, described;
        for (const exit_status_entry &e : exit_statuses()) {
            statuses.push_back(e.status);
            const auto found = descriptions.find(e.status);
            if (found == descriptions.end())
                continue;
            EXPECT_NE(without_markup(found->second).find(lower(std::string(e.keyword))),
                      std::string::npos)
                << "status " << e.status << " lacks \"" << e.keyword << "\": " << found->second;
        }
        for (const auto &[status, text] : descriptions)
            described.push_back(status);
        EXPECT_EQ(described, statuses);
    }
}

} // namespace
