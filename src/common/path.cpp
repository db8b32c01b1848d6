/*
 * Joins and splits path strings, treating both the platform separator and '/' as separators. Parts
 * such as "." and ".." are kept as given, with no normalizing.
 */
#include "common/path.hpp"

#include "platform/paths.hpp"

namespace orvik {

static bool is_separator(char c) {
    return c == platform::PATH_SEPARATOR || c == '/';
}

std::string join_path(std::string_view left, std::string_view right) {
    std::string out(left);
    if (!out.empty() && !is_separator(out.back())) out.push_back(platform::PATH_SEPARATOR);
    out.append(right);
    return out;
}

// "a/b/c" gives "a/b", "a//b" gives "a", "/a" keeps the root "/", and "file" gives "".
std::string parent_path(std::string_view path) {
    auto end = path.size();
    while (end > 0 && !is_separator(path[end - 1])) --end;
    if (end == 0) return {};
    // Keep a root separator; drop the separator that ends the parent otherwise.
    auto parent_end = end;
    while (parent_end > 1 && is_separator(path[parent_end - 1])) --parent_end;
    return std::string(path.substr(0, parent_end));
}

// A path ending in a separator, such as "a/", gives "".
std::string file_name(std::string_view path) {
    auto end = path.size();
    auto start = end;
    while (start > 0 && !is_separator(path[start - 1])) --start;
    return std::string(path.substr(start, end - start));
}

}  // namespace orvik
