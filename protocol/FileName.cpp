/*
 * Splits host paths at either separator and checks names bound for a controller. Both extension
 * functions start from last_path_component, so a dot in a folder name is never taken for an
 * extension.
 */
#include "protocol/FileName.h"

namespace sl {

std::string last_path_component(const std::string& path) {
    const std::string::size_type slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> dotted_extension(const std::string& path) {
    const std::string name = last_path_component(path);
    const std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    return name.substr(dot);
}

std::optional<std::string> file_extension(const std::string& path) {
    std::optional<std::string> dotted = dotted_extension(path);
    if (!dotted) return std::nullopt;
    return dotted->substr(1);
}

bool stays_in_folder(const std::string& name) {
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return false;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type cut = name.find_first_of("/\\", start);
        // Each segment between separators must not equal ".." exactly: "a/../b" fails at its
        // second segment, while "a..b" passes.
        if (name.compare(start, cut == std::string::npos ? std::string::npos : cut - start, "..") == 0)
            return false;
        if (cut == std::string::npos) return true;
        start = cut + 1;
    }
}

}  // namespace sl
