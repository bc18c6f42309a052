/*
 * Turns upload's arguments into pairs of local path and site name, in the order given. Each
 * argument goes through item_for, which splits LOCAL=REMOTE or takes the path's last part as the
 * name, and the loop then checks that name against those already taken. The first unusable
 * argument or repeated destination throws, so the caller gets the full list or none of it. The
 * disk is asked only through the file_exists callback.
 */
#include "commands/upload_arguments.hpp"

#include "base/failure.hpp"
#include "base/terminal_text.hpp"

#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace ferncove_cli {

namespace {

std::string joined(const std::optional<std::string> &dir, const std::string &name) {
    if (!dir)
        return name;
    // The folder is one of the site's, from its root: "/docs" and "docs/"
    // are "docs" (the service refuses an empty part of a path).
    std::string_view base(*dir);
    while (!base.empty() && base.front() == '/')
        base.remove_prefix(1);
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    // A folder of slashes alone, such as "/", means the site's root; without this the name would
    // start with '/'.
    if (base.empty())
        return name;
    return std::string(base) + '/' + name;
}

ferncove::upload_item item_for(const std::string &argument,
                               const std::optional<std::string> &to_dir,
                               const std::function<bool(const std::string &)> &file_exists) {
    const std::size_t equals = argument.find('=');
    // The first '=' splits, so "a=b=c" sends a as "b=c". to_dir is not put before a REMOTE.
    if (equals != std::string::npos && !file_exists(argument)) {
        std::string local = argument.substr(0, equals);
        std::string remote = argument.substr(equals + 1);
        if (local.empty() || remote.empty())
            throw failure(failure_kind::usage, shown(argument) + ": LOCAL=REMOTE needs both names");
        return {std::move(local), std::move(remote)};
    }
    const std::string base = fs::path(argument).filename().string();
    // "docs/" ends in an empty file name.
    if (base.empty() || base == "." || base == "..")
        throw failure(failure_kind::usage, shown(argument) + " names no file");
    return {argument, joined(to_dir, base)};
}

} // namespace

std::vector<ferncove::upload_item>
upload_items_for(const std::vector<std::string> &arguments,
                 const std::optional<std::string> &to_dir,
                 const std::function<bool(const std::string &)> &file_exists) {
    std::vector<ferncove::upload_item> items;
    items.reserve(arguments.size());
    std::map<std::string, std::string, std::less<>> source_of;
    for (const std::string &argument : arguments) {
        ferncove::upload_item item = item_for(argument, to_dir, file_exists);
        // emplace leaves a taken name as it was, so `earlier` still holds the first argument's
        // path for the message.
        const auto [earlier, fresh] = source_of.emplace(item.dest_name, item.local_path);
        if (!fresh)
            throw failure(failure_kind::usage,
                          "two files would be uploaded as " + shown(item.dest_name) + " (" +
                              shown(earlier->second) + " and " + shown(item.local_path) +
                              "); the second would replace the first");
        items.push_back(std::move(item));
    }
    return items;
}
} // namespace ferncove_cli
