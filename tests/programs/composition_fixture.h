// Helpers for the composition tests: the written XML of a tree, and a
// fixture that starts every test from a fresh playlist (AREA_ORDER 0).
#pragma once

#include "screenlink.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>

namespace sltest {

using ptree = boost::property_tree::ptree;

inline ptree& tree(void* handle) { return *static_cast<ptree*>(handle); }

// The tree as the XML writer puts it, without the declaration line and
// without indentation: elements and attributes in their order.
inline std::string xml(const ptree& t) {
    std::ostringstream out;
    boost::property_tree::write_xml(out, t);
    std::string text = out.str();
    const std::string::size_type end = text.find("?>");
    if (end != std::string::npos) text.erase(0, end + 2);
    while (!text.empty() && (text[0] == '\n' || text[0] == '\r')) text.erase(0, 1);
    return text;
}

inline std::string xml(void* handle) { return xml(tree(handle)); }

// A handle's tree written as one element named `tag` (as the program holds it).
inline std::string element_xml(const std::string& tag, const ptree& node) {
    ptree one;
    one.push_back(ptree::value_type(tag, node));
    return xml(one);
}
inline std::string element_xml(const std::string& tag, void* handle) {
    return element_xml(tag, tree(handle));
}

// The attribute set of a node as "name=value;" in its order.
inline std::string attrs(const ptree& node) {
    std::string text;
    auto it = node.find("<xmlattr>");
    if (it == node.not_found()) return text;
    for (const auto& a : it->second) text += a.first + "=" + a.second.data() + ";";
    return text;
}
inline std::string attrs(void* handle) { return attrs(tree(handle)); }

// The children of a program's "program" element, written one after another.
inline std::string panels_xml(void* program) {
    std::string text;
    for (const auto& child : tree(program).get_child("program")) {
        if (child.first != "<xmlattr>") text += element_xml(child.first, child.second);
    }
    return text;
}

// A panel builder called with a null text: `failed(panel)` tells whether the
// call gave its failure value; `handleAfter` is what the panel handle must
// hold then (the attributes put before the null text, the null one empty).
struct NullTextCase {
    const char* name;
    std::function<bool(void* panel)> failed;
    const char* handleAfter;
};

class Composition : public ::testing::Test {
protected:
    void SetUp() override {
        playlist = create_playlist(1920, 1080, 3);
        ASSERT_NE(playlist, nullptr);
        ASSERT_EQ(AREA_ORDER, 0);
        program = create_program("p1", "#000000");
        ASSERT_NE(program, nullptr);
    }
    void TearDown() override {
        if (!programOwnedByPlaylist) delete_program(program);
        delete_playlist(playlist);
    }
    void hand_program_to_playlist() {
        ASSERT_EQ(add_program_in_playlist(playlist, program, 0, 10, "2024-01-01", "2024-12-31",
                                          "08:00:00", "20:00:00", 127),
                  0);
        programOwnedByPlaylist = true;
    }

    // Each case on a fresh panel handle with AREA_ORDER 9: the failure value,
    // nothing attached to the program, AREA_ORDER kept, the handle as given.
    void expect_null_text_failures(std::initializer_list<NullTextCase> cases) {
        const std::string before = xml(program);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            AREA_ORDER = 9;
            void* panel = create_video();
            EXPECT_TRUE(c.failed(panel));
            EXPECT_EQ(AREA_ORDER, 9);
            EXPECT_EQ(xml(program), before);
            EXPECT_EQ(attrs(panel), c.handleAfter);
            delete_video(panel);
        }
    }

    void* playlist = nullptr;
    void* program = nullptr;
    bool programOwnedByPlaylist = false;
};

}  // namespace sltest
