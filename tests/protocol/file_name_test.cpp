/*
 * Tests the path-name helpers with tables of inputs and their expected outcomes. One table covers
 * file_extension and dotted_extension, with last_path_component checked alongside it. The other
 * covers stays_in_folder. A forward slash and a backslash both end a folder.
 */
#include "protocol/FileName.h"

#include <gtest/gtest.h>

namespace {

TEST(FileName, ExtensionComesFromTheLastComponentOnly) {
    const struct {
        const char* path;
        const char* ext;  // null: the name has no "."
    } cases[] = {
        {"/media/a.png", "png"},
        {"a.tar.GZ", "GZ"},
        {"/media/name.", ""},
        {"/media/.profile", "profile"},
        {"photos.old/clip", nullptr},
        {"/x.y/../z", nullptr},
        {"/x.y/..", ""},
        {"/x.y/", nullptr},
        {"", nullptr},
        {"noext", nullptr},
        // A backslash ends a folder too, whichever way the host wrote it.
        {"C:\\fonts\\Sans.ttf", "ttf"},
        {"C:\\fonts.d\\clip", nullptr},
        {"/data/set.old\\clip", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto ext = sl::file_extension(c.path);
        const auto dotted = sl::dotted_extension(c.path);
        // A name with no extension must give no value from both functions, not an empty string.
        if (c.ext == nullptr) {
            EXPECT_FALSE(ext.has_value());
            EXPECT_FALSE(dotted.has_value());
        } else {
            ASSERT_TRUE(ext.has_value());
            EXPECT_EQ(*ext, c.ext);
            // The dotted form is the bare extension with "." in front, so "a.tar.GZ" gives ".GZ".
            EXPECT_EQ(*dotted, std::string(".") + c.ext);
            EXPECT_EQ(dotted->find_first_of("/\\"), std::string::npos);
        }
    }
    EXPECT_EQ(sl::last_path_component("/a/b.c"), "b.c");
    EXPECT_EQ(sl::last_path_component("b"), "b");
    // A trailing separator leaves an empty last component, which is why "/x.y/" has no extension.
    EXPECT_EQ(sl::last_path_component("/a/"), "");
    EXPECT_EQ(sl::last_path_component("C:\\fonts\\a.ttf"), "a.ttf");
    EXPECT_EQ(sl::last_path_component("/data/fonts\\a.ttf"), "a.ttf");
}

}  // namespace

namespace {

TEST(FileName, AControllerNameStaysInItsFolderOrIsRefused) {
    const struct {
        const char* name;
        bool stays;
    } cases[] = {
        {"7", true},         {"a/b", true},      {"a..b", true},      {"..x", true},
        {"x..", true},       {".", true},        {"", true},          {"a/./b", true},
        {"..", false},       {"../x", false},    {"a/../../x", false}, {"a/..", false},
        {"a\\..\\x", false}, {"/etc/x", false},  {"\\x", false},      {"a//..//b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A ".." component, or a leading separator, refuses the name. A ".." inside a component,
        // as in "a..b", does not.
        EXPECT_EQ(c.stays, sl::stays_in_folder(c.name));
    }
}

}  // namespace
