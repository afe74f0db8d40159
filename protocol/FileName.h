// Extensions of local file paths. A name sent to a controller (a media
// file's name under "/share/", a picture's file type, a dynamic area's
// content name) carries the extension of a local file; it is taken from the
// file name alone, so a folder with a "." in its name can never put "/" or
// ".." into a name that leaves the host.
#pragma once

#include <optional>
#include <string>

namespace sl {

// The last component of a "/"-separated path: everything after the last "/"
// (the whole text when there is none).
std::string last_path_component(const std::string& path);

// What follows the last "." of the path's last component, without the ".",
// letter case kept (empty for a name that ends in "."). No value when the
// last component holds no ".".
std::optional<std::string> file_extension(const std::string& path);

// The same with its leading ".": ".png" for "a/b.png"; no value when the
// last component holds no ".".
std::optional<std::string> dotted_extension(const std::string& path);

}  // namespace sl
