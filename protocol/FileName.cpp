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

}  // namespace sl
