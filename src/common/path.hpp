#pragma once
// Path joining: one separator between the parts, unless the left part is empty or already ends
// with a separator (a backslash or a slash on Windows).
#include <string>
#include <string_view>

namespace orvik {

std::string join_path(std::string_view left, std::string_view right);

template <typename... Rest>
std::string join_path(std::string_view left, std::string_view right, Rest&&... rest) {
    return join_path(join_path(left, right), std::forward<Rest>(rest)...);
}

// The folder part of a path ("" when it has none) and its last component.
std::string parent_path(std::string_view path);
std::string file_name(std::string_view path);

}  // namespace orvik
