// File names and extensions of local file paths: the library's one path
// rule. A name sent to a controller (a media file's name under "/share/", a
// picture's file type, a dynamic area's content name, a font's name under
// "fonts/") carries the file name or the extension of a local file, never a
// folder of the host's.
//
// Separators: both "/" and "\" end a folder, whichever way the host wrote
// its path ("/data/fonts/a.ttf" and "C:\fonts\a.ttf" both name "a.ttf").
// The file name is what follows the last of them; its extension is what
// follows the last "." of the file name. So a folder with a "." in its name
// can never put "/", "\" or ".." into a name that leaves the host.
#pragma once

#include <optional>
#include <string>

namespace sl {

// The last component of a path: everything after the last "/" or "\" (the
// whole text when there is none).
std::string last_path_component(const std::string& path);

// What follows the last "." of the path's last component, without the ".",
// letter case kept (empty for a name that ends in "."). No value when the
// last component holds no ".".
std::optional<std::string> file_extension(const std::string& path);

// The same with its leading ".": ".png" for "a/b.png"; no value when the
// last component holds no ".".
std::optional<std::string> dotted_extension(const std::string& path);

// A name the host gives for a file on the controller, put inside one of the
// controller's folders: true when it stays there, that is when it starts
// with neither "/" nor "\" and holds no ".." between separators. Only such
// a name is sent ("../../etc/x" would climb out of "share/").
bool stays_in_folder(const std::string& name);

}  // namespace sl
