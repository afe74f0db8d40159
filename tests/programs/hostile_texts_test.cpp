// Texts that XML 1.0 cannot hold, through every call that takes a text for a
// file the library writes: each such text is refused by the call, with
// nothing added; every other text (line breaks, tabs and markup included)
// is accepted, and the controller's conforming parser reads it back whole
// from the program, list and bulletin files.
#include "admin/admin_fixture.h"
#include "programs/build_fixture.h"
#include "programs/composition_fixture.h"
#include "programs/play_list.h"
#include "support/controller_watch.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace sltest;

namespace {

// One case of the table: a label for the traces, the raw bytes handed to every call, and whether
// each text-taking call must refuse them (true) or accept them and have them read back unchanged.
struct Text {
    const char* name;
    std::string text;
    bool refused;
};

// Every accepted text holds a "." so that it can stand as a media path too
// (a build refuses a media path without an extension).
const Text kTexts[] = {
    {"vertical tab", "Price\x0b" "5 EUR", true},
    {"start of heading", "a\x01z", true},
    {"escape sequence", "\x1b[31mred", true},
    {"unit separator", "x\x1f", true},
    {"lone continuation byte", "a\x80z", true},
    {"truncated sequence", "euro \xE2\x82", true},
    {"Latin-1 byte", "caf\xE9", true},
    {"overlong slash", "\xC0\xAF", true},
    {"overlong three bytes", "\xE0\x80\xAF", true},
    {"overlong four bytes", "\xF0\x80\x80\xAF", true},
    {"encoded high surrogate", "\xED\xA0\x80", true},
    {"encoded low surrogate", "\xED\xBF\xBF", true},
    {"U+FFFE", "\xEF\xBF\xBE", true},
    {"U+FFFF", "\xEF\xBF\xBF", true},
    {"above U+10FFFF", "\xF4\x90\x80\x80", true},
    {"lead byte F5", "\xF5\x80\x80\x80", true},
    {"line breaks and tabs", "Line 1\nLine 2\r\n\tEnd.", false},
    {"carriage return alone", "a\rb.c", false},
    {"markup", "<b class=\"x\">Tom & 'Jerry'</b>.", false},
    {"delete and C1 controls", "a\x7f\xC2\x80\xC2\x85z.", false},
    {"edges of the range", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF.", false},
    {"accents and emoji", "Caf\xC3\xA9 \xF0\x9F\x98\x80.", false},
};

// One builder given the text in every text argument it has: true when it
// succeeded. A panel builder gets a fresh panel handle of its own.
struct Builder {
    // Shown by SCOPED_TRACE, so a failing expectation names the builder that broke.
    const char* name;
    // Gets the program and the case's text; returns true only when the builder reported success,
    // whatever way that builder signals it.
    std::function<bool(void* program, const char* t)> call;
};

// Handle-returning add calls report failure as SL_FAILED_HANDLE; every other value counts as
// success.
bool handle_ok(void* result) { return result != SL_FAILED_HANDLE; }

// Built once on first use as a function-local static and shared by every case and test; the
// captureless lambdas hold no state, so reuse across cases is harmless.
const std::vector<Builder>& panel_builders() {
    static const std::vector<Builder> builders = {
        {"add_video", [](void* p, const char* t) {
             void* h = create_video();
             // The panel handle is deleted right after the add in both outcomes, so a refused text
             // leaves no handle behind and the next case starts from a fresh one.
             const bool ok = handle_ok(add_video(p, h, 0, 0, 8, 8, 0, 0, 0, t, t));
             delete_video(h);
             return ok;
         }},
        {"add_broder", [](void* p, const char* t) {
             void* h = create_broder();
             const bool ok = handle_ok(add_broder(p, h, 0, 0, 8, 8, 0, t));
             delete_broder(h);
             return ok;
         }},
        {"add_animation", [](void* p, const char* t) {
             // Builders without a panel handle report through an int code instead: 0 is success,
             // so a refusal shows up as any other value.
             return add_animation(p, 0, 0, 8, 8, 0, 1, 2, 3, t, 4, t, 5, t, t) == 0;
         }},
        {"add_clock", [](void* p, const char* t) {
             void* h = create_clock();
             const bool ok = handle_ok(add_clock(p, h, 0, 0, 8, 8, 0, t, t, t, t, t, t, t));
             delete_clock(h);
             return ok;
         }},
        {"add_count", [](void* p, const char* t) {
             return add_count(p, 0, 0, 8, 8, 0, t, t, t, t, t, t, t, t, 12, 0, 0, t, t) == 0;
         }},
        {"add_time", [](void* p, const char* t) {
             void* h = create_time();
             const bool ok = handle_ok(add_time(p, h, 0, 0, 8, 8, 0, t, t, t, t));
             delete_time(h);
             return ok;
         }},
        {"add_calendar", [](void* p, const char* t) {
             void* h = create_calendar();
             const bool ok = handle_ok(add_calendar(p, h, 0, 0, 8, 8, 0, t, t, t, t));
             delete_calendar(h);
             return ok;
         }},
        {"add_weather", [](void* p, const char* t) {
             void* h = create_weather();
             const bool ok = handle_ok(add_weather(p, h, 0, 0, 8, 8, 0, 1, 2, 3, t, t, t, t, t,
                                                   12, 10, t, 0, 1, 2, 0, 1, 1, 1, 1, 1, 1, 1, 0));
             delete_weather(h);
             return ok;
         }},
        {"add_sensor", [](void* p, const char* t) {
             return add_sensor(p, 0, 0, 8, 8, 0, t, 12, t, t, t, t, t, 0, 0, 1, 2, 0.5f, -1.f, t,
                               30, t, t, 60) == 0;
         }},
        {"add_dynamic", [](void* p, const char* t) {
             void* h = create_dynamic();
             // The text goes into both text arguments of add_dynamic; the 7 is the area id.
             const bool ok = handle_ok(add_dynamic(p, h, 7, 0, 0, 8, 8, t, 1, t, 0));
             delete_dynamic(h);
             return ok;
         }},
    };
    // A reference to the static is returned, so the vector is never rebuilt between cases.
    return builders;
}

// A unit builder given the text in every text argument, on a fresh panel
// handle: true when it succeeded. On failure the panel must stay empty; on
// success the panel goes into the program (with a panel builder of no text).
struct UnitBuilder {
    // Trace label, as for Builder.
    const char* name;
    // Adds one unit to the panel with the text in every text argument; expected to return -1 on
    // refusal and 0 on success.
    std::function<int(void* panel, const char* t)> add;
    // Makes the fresh, empty panel handle the unit goes into.
    std::function<void*()> create;
    // Puts the filled panel into the program with no text of its own; null for the database units,
    // which compose_with then leaves out of the program.
    std::function<void*(void* program, void* panel)> attach;
    // Frees the panel handle; called for every case, accepted or refused.
    std::function<void(void*)> destroy;
};

// The attach helpers below are captureless lambdas, so they convert to the std::function members;
// the static vector is filled only on the first call, the one time they are used.
const std::vector<UnitBuilder>& unit_builders() {
    const auto pic = [](void* p, void* h) { return add_pic(p, h, 0, 0, 8, 8, 0); };
    const auto text = [](void* p, void* h) { return add_text(p, h, 0, 0, 8, 8, 0, 1, 1); };
    const auto colour = [](void* p, void* h) { return add_colorful_subtitle(p, h, 0, 0, 8, 8); };
    const auto video = [](void* p, void* h) { return add_video(p, h, 0, 0, 8, 8, 0, 0, 0, "", ""); };
    static const std::vector<UnitBuilder> builders = {
        {"add_video_unit", [](void* h, const char* t) { return add_video_unit(h, 1, 0, 0, 5, t, t); },
         create_video, video, delete_video},
        {"add_pic_unit", [](void* h, const char* t) { return add_pic_unit(h, 5, 1, 2, t); },
         create_pic, pic, delete_pic},
        {"add_text_unit_img", [](void* h, const char* t) { return add_text_unit_img(h, 5, 1, 2, t); },
         create_text, text, delete_text},
        {"add_text_unit_text",
         [](void* h, const char* t) { return add_text_unit_text(h, 5, 1, t, 12, t, t, t, t, t); },
         create_text, text, delete_text},
        {"add_colorful_hollowunit",
         [](void* h, const char* t) { return add_colorful_hollowunit(h, 1, 2, 3, t); },
         create_colortext, colour, delete_colortext},
        {"add_colorful_fontunit",
         [](void* h, const char* t) { return add_colorful_fontunit(h, t, 1, 2, 3, 4, 5, 6, 7); },
         create_colortext, colour, delete_colortext},
        {"add_audio_unit", [](void* h, const char* t) { return add_audio_unit(h, 50, t); },
         create_audio, add_audio, delete_audio},
        {"add_broder_unit",
         [](void* h, const char* t) { return add_broder_unit(h, 1, 2, 3, 4, 5, 6, t, t); },
         create_broder, [](void* p, void* h) { return add_broder(p, h, 0, 0, 8, 8, 0, "0,0,8,8"); },
         delete_broder},
        {"add_nvr_unit",
         [](void* h, const char* t) { return add_nvr_unit(h, t, t, t, t, 10, 50, t, 0, 0, 8, 8); },
         create_nvr, [](void* p, void* h) { return add_nvr(p, h, 0, 0, 8, 8, 0, 0); }, delete_nvr},
        {"add_rich_text_unit",
         [](void* h, const char* t) { return add_rich_text_unit(h, 5, 1, t, t, t); },
         create_rich_text, [](void* p, void* h) { return add_rich_text(p, h, 0, 0, 8, 8, 0, 1, 0); },
         delete_rich_text},
        {"add_time_unit", [](void* h, const char* t) { return add_time_unit(h, t, t, t, 12, 0, 0, t); },
         create_time, [](void* p, void* h) { return add_time(p, h, 0, 0, 8, 8, 0, "", "", "", ""); },
         delete_time},
        {"add_calendar_unit",
         [](void* h, const char* t) { return add_calendar_unit(h, t, t, t, 12, 0, 0, t, t); },
         create_calendar,
         [](void* p, void* h) { return add_calendar(p, h, 0, 0, 8, 8, 0, "", "", "", ""); },
         delete_calendar},
        {"add_dynamic_unit",
         [](void* h, const char* t) {
             // Every text argument, from the unit's content to its font and colour fields, gets
             // the same text.
             return add_dynamic_unit(h, 1, 0, 1, 5, t, 0, t, 12, t, t, t, t, t, 50, 0, 0, t, t);
         },
         create_dynamic,
         [](void* p, void* h) { return add_dynamic(p, h, 3, 0, 0, 8, 8, "", 1, "", 0); },
         delete_dynamic},
        {"add_clock_hour", [](void* h, const char* t) { return add_clock_hour(h, t, t, 10, 2); },
         create_clock,
         [](void* p, void* h) { return add_clock(p, h, 0, 0, 8, 8, 0, "", "", "", "", "", "", ""); },
         delete_clock},
        {"add_clock_minute", [](void* h, const char* t) { return add_clock_minute(h, t, t, 10, 2); },
         create_clock,
         [](void* p, void* h) { return add_clock(p, h, 0, 0, 8, 8, 0, "", "", "", "", "", "", ""); },
         delete_clock},
        {"add_clock_second", [](void* h, const char* t) { return add_clock_second(h, t, t, 10, 2); },
         create_clock,
         [](void* p, void* h) { return add_clock(p, h, 0, 0, 8, 8, 0, "", "", "", "", "", "", ""); },
         delete_clock},
        {"add_db_unit_specifyrow",
         [](void* h, const char* t) {
             // The row description is an aggregate with the text in each of its text members; the
             // pointer passed on refers to this stack object, which lives for the whole call.
             const SpecifyRowInfo row{1, 20, t, t, t, 12, 0, t, t, t, 0};
             return add_db_unit_specifyrow(h, &row);
         },
         create_db_unit, nullptr, delete_db_unit},
        {"add_db_unit_specifycolumn",
         [](void* h, const char* t) {
             const SpecifyColumnInfo column{1, 40, t, t, t, 12, 0, t, t, t, 0};
             return add_db_unit_specifycolumn(h, &column);
         },
         create_db_unit, nullptr, delete_db_unit},
        {"add_db_unit_specifycell",
         [](void* h, const char* t) {
             const SpecifyCellInfo cell{1, 1, t, t, t, t, 12, 0, t, t, t, 0};
             return add_db_unit_specifycell(h, &cell);
         },
         create_db_unit, nullptr, delete_db_unit},
    };
    return builders;
}

// A database unit with `t` in every text, put into a database panel of the
// program: the result of add_db_unit.
int add_database(void* program, const char* t) {
    // A database unit description with the text in every text member, passed by pointer for the
    // duration of add_db_unit only.
    const DBUnitInfo info{0, t, 10, 0, t, t, 3306, 0, t, t, t, t, t, t, t, t, t, 12, 0,
                          t, t, t, 0, 0, 1, 1, 1, t, t, 5, 3, t};
    void* panel = create_db();
    void* unit = create_db_unit();
    // The unit goes into its own database panel; only a successful add makes the panel worth
    // attaching to the program.
    const int result = add_db_unit(panel, unit, &info);
    if (result == 0) {
        EXPECT_TRUE(handle_ok(add_db(program, panel, 0, 0, 8, 8, 0)));
    }
    // The panel must hold exactly one dbUnit after a success and none after a refusal, so a
    // refused unit leaves no partial entry.
    EXPECT_EQ(result == 0 ? 1u : 0u, tree(panel).count("dbUnit"));
    // Both handles are freed whatever the result, so nothing leaks across the cases.
    delete_db_unit(unit);
    delete_db(panel);
    return result;
}

// Composes one program with `t` in every text of every builder; expects
// each call to refuse it (nothing added, AREA_ORDER kept) or to take it.
// Returns the program (null when create_program refused the text).
void* compose_with(const Text& c) {
    // The text is both the program's name and its colour; a refused text makes create_program
    // return null.
    void* program = create_program(c.text.c_str(), c.text.c_str());
    EXPECT_EQ(c.refused, program == nullptr);
    // A plain program stands in after a refused create, so every builder below still runs against
    // the same text.
    if (program == nullptr) program = create_program("plain", "#000000");

    for (const Builder& b : panel_builders()) {
        SCOPED_TRACE(b.name);
        // Snapshot of the serialized program and of the global area counter before the call, for
        // checking that a refusal changes neither.
        const std::string before = xml(program);
        const int order = AREA_ORDER;
        EXPECT_EQ(!c.refused, b.call(program, c.text.c_str()));
        if (c.refused) {
            EXPECT_EQ(before, xml(program));
            // A refusal must not take an area number either: the next accepted area gets the same
            // number it would have had.
            EXPECT_EQ(order, AREA_ORDER);
        }
    }
    for (const UnitBuilder& u : unit_builders()) {
        SCOPED_TRACE(u.name);
        void* panel = u.create();
        // Unit builders use -1 and 0 where panel builders use handles.
        EXPECT_EQ(c.refused ? -1 : 0, u.add(panel, c.text.c_str()));
        if (c.refused) {
            // A refused unit must leave the panel's tree with no child at all.
            EXPECT_TRUE(tree(panel).empty());
        } else if (u.attach) {
            // Only accepted units with an attach step reach the program, so their texts end up in
            // the files the test reads back.
            EXPECT_TRUE(handle_ok(u.attach(program, panel)));
        }
        u.destroy(panel);
    }
    {
        SCOPED_TRACE("add_db_unit");
        // Database units go through their own panel as well, with the same -1/0 contract.
        EXPECT_EQ(c.refused ? -1 : 0, add_database(program, c.text.c_str()));
    }
    return program;
}

// Attributes that the build numbers or adds: not the host's texts.
bool built_attribute(const std::string& name) {
    // These are set by the build itself, so their values differ from the composed tree for reasons
    // that have nothing to do with the texts under test.
    return name == "zOrder" || name == "order" || name == "programFile" || name == "dllVersion";
}

// A composed element as the controller's conforming parser reads it back
// from a written file: its name, its attributes in order with the host's
// values (the build's own numbers aside) and its child elements.
void expect_read_back(const std::string& name, const ptree& node, const emu::XmlElement& parsed) {
    // Recurses over the composed tree and the parsed element together, so every nested element is
    // matched by position as well as by name.
    SCOPED_TRACE(name);
    EXPECT_EQ(name, parsed.name);
    std::vector<std::pair<std::string, std::string>> composed, read;
    // Boost property_tree keeps an element's attributes under the "<xmlattr>" child key; an
    // element without attributes has no such key.
    const auto attributes = node.find("<xmlattr>");
    if (attributes != node.not_found()) {
        for (const auto& a : attributes->second)
            if (!built_attribute(a.first)) composed.emplace_back(a.first, a.second.data());
    }
    for (const auto& a : parsed.attributes)
        if (!built_attribute(a.first)) read.push_back(a);
    // Attributes are compared as ordered lists, so reordering, a dropped attribute or a changed
    // value all fail.
    EXPECT_EQ(composed, read);
    std::vector<const ptree::value_type*> children;
    // Every child except the attribute holder is an element of its own.
    for (const auto& child : node)
        if (child.first != "<xmlattr>") children.push_back(&child);
    // ASSERT returns from this function on a count mismatch, before the loop below could index
    // past the parsed children.
    ASSERT_EQ(children.size(), parsed.children.size());
    for (std::size_t i = 0; i < children.size(); ++i)
        expect_read_back(children[i]->first, children[i]->second, parsed.children[i]);
}

// Each test gets a fresh playlist and scratch folder on top of the controller frame of FrameTest.
class HostileTexts : public sltest::FrameTest {
protected:
    void SetUp() override {
        sltest::FrameTest::SetUp();
        playlist = create_playlist(1920, 1080, 3);
        // The global bulletin counter is reset so each test's numbering starts at the same value
        // and the refused-add checks compare against a known counter.
        BULLETIN_ORDER = 0;
    }
    void TearDown() override {
        delete_playlist(playlist);
        sltest::FrameTest::TearDown();
    }
    // The playlist handle is opaque to the interface; the cast exposes its entries, programs and
    // bulletins for the checks.
    play_list& list() { return *static_cast<play_list*>(playlist); }

    // Declared before root, so it is initialized first and root can refer to its path.
    ScratchFolder scratch{"sl-hostile"};
    const std::string& root = scratch.path;
    void* playlist = nullptr;
};

TEST_F(HostileTexts, EveryBuilderRefusesWhatXmlCannotHoldAndTheRestReadsBackOnTheController) {
    std::vector<const Text*> kept;
    for (const Text& c : kTexts) {
        SCOPED_TRACE(c.name);
        // Expectations for each builder are checked inside compose_with; the program comes back
        // either way.
        void* program = compose_with(c);
        // The playlist entry's dates and times: refused with nothing added.
        const std::size_t entries = list().entries.size();
        const char* t = c.text.c_str();
        // The text goes into all four date and time arguments of the entry.
        const int added = add_program_in_playlist(playlist, program, 0, 10, t, t, t, t, 127);
        EXPECT_EQ(c.refused ? -1 : 0, added);
        EXPECT_EQ(entries + (c.refused ? 0 : 1), list().entries.size());
        // Entries and programs must grow together, one of each per accepted program.
        EXPECT_EQ(list().entries.size(), list().programs.size());
        // Only a program the playlist did not take is deleted here; the taken ones go with
        // delete_playlist in TearDown.
        if (added != 0) delete_program(program);
        if (!c.refused) kept.push_back(&c);
    }
    // A refused text never adds an entry, because its dates are refused too, so exactly one
    // program stands for each kept text.
    ASSERT_EQ(kept.size(), list().programs.size());

    // Everything that was taken goes to the controller, which reads every
    // file with a conforming parser and plays the list.
    sltest::ControllerWatch watch(*controller);
    long long freeSize = 0, totalSize = 0;
    // Mode 0 builds, sends and plays the whole list from a work folder inside the scratch folder.
    ASSERT_EQ(0, send_program(kIp, port(), "mirel", "mirel", (root + "/work/").c_str(), playlist,
                              0, &freeSize, &totalSize, 0, 1));
    EXPECT_TRUE(watch.clean());
    // The stored list path has a leading character the controller's own name for the file lacks,
    // hence substr(1).
    const std::string listName = list().remoteListPath.substr(1);
    EXPECT_EQ(1u, controller->count("Play"));
    EXPECT_EQ(listName, controller->state("programlist"));

    emu::XmlDoc doc;
    std::string error;
    // parse_xml fills error when the file is not well-formed, and the streamed message shows why.
    ASSERT_TRUE(controller->parse_xml(listName, doc, &error)) << error;
    // One child per program, in the order the texts were kept.
    ASSERT_EQ(kept.size(), doc.root.children.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(kept[i]->name);
        expect_read_back("program", *list().entries[i], doc.root.children[i]);
        // The list file's startDate carries the text byte for byte.
        EXPECT_EQ(kept[i]->text, doc.root.children[i].attr("startDate"));
        // programFile points at the program's own file, under the same leading character as the
        // list path.
        const std::string programName = doc.root.children[i].attr("programFile").substr(1);
        emu::XmlDoc programDoc;
        ASSERT_TRUE(controller->parse_xml(programName, programDoc, &error)) << error;
        expect_read_back("program", list().programs[i]->get_child("program"), programDoc.root);
        EXPECT_EQ(kept[i]->text, programDoc.root.attr("name"));
    }
}

TEST_F(HostileTexts, BulletinsRefuseWhatXmlCannotHoldAndTheRestReadsBackOnTheController) {
    const std::string dir = root + "/bulletins";
    boost::filesystem::create_directories(dir);
    // The bulletin gets the text in every text argument it has.
    const auto add = [&](const char* t) {
        return add_bulletin(dir.c_str(), playlist, 1, 2, 300, 40, t, 0, 255, 16, t, t, t, 1, 2,
                            3, t, t, t, t, t, t);
    };
    // Keyed by the bulletin key under which play_list stores it, which is also the file name on
    // the controller.
    std::map<std::string, const Text*> kept;  // by bulletin key
    for (const Text& c : kTexts) {
        SCOPED_TRACE(c.name);
        const int order = BULLETIN_ORDER;
        const auto before = list().bulletins;
        // Counting the folder's entries before the add lets a refused add be checked for leaving
        // no file behind.
        const std::size_t files = std::distance(boost::filesystem::directory_iterator(dir),
                                                boost::filesystem::directory_iterator());
        // ASSERT stops the test at a wrong result, since the bookkeeping below would otherwise pin
        // the wrong text to a key.
        ASSERT_EQ(c.refused ? -1 : 0, add(c.text.c_str()));
        if (c.refused) {
            EXPECT_EQ(order, BULLETIN_ORDER);
            EXPECT_EQ(before, list().bulletins);
            EXPECT_EQ(files, static_cast<std::size_t>(std::distance(
                                 boost::filesystem::directory_iterator(dir),
                                 boost::filesystem::directory_iterator())));
            continue;
        }
        // Keys absent from the snapshot are those the add just created, each mapped to the text
        // that made it.
        for (const auto& entry : list().bulletins)
            if (before.count(entry.first) == 0) kept[entry.first] = &c;
    }
    // Every stored bulletin must come from an accepted text, with none from a refused one.
    ASSERT_EQ(kept.size(), list().bulletins.size());

    // Bulletin playback refuses while a stored bulletin is not well-formed.
    sltest::ControllerWatch watch(*controller);
    ASSERT_EQ(0, play_bulletin(kIp, port(), "mirel", "mirel", playlist));
    EXPECT_TRUE(watch.clean());
    for (const auto& entry : kept) {
        SCOPED_TRACE(entry.second->name);
        emu::XmlDoc doc;
        std::string error;
        // Bulletin files sit under bulletins/ on the controller, named by key.
        ASSERT_TRUE(controller->parse_xml("bulletins/" + entry.first + ".xml", doc, &error)) << error;
        EXPECT_EQ("bulletin", doc.root.name);
        // Each of these attributes was given the text and must read back unchanged.
        for (const char* name : {"name", "fontName", "fontColor", "fontAttributes", "bgColor",
                                 "startDate", "stopDate", "startTime", "stopTime", "content"})
            EXPECT_EQ(entry.second->text, doc.root.attr(name)) << name;
    }
}

// A text that reached a tree past the builders (put there straight, as no
// call of the interface can) is caught by the writer: the build fails, no
// file holding it is written, and the controller is never asked to play or
// insert a list, nor given a file. Once in a program file, once in the list.
TEST_F(HostileTexts, AFileTheControllerWouldRefuseIsNeverWrittenSentOrPlayed) {
    // The same bytes as the first refused case of kTexts, planted where no builder can check them.
    const std::string bad = "Price\x0b" "5 EUR";
    const struct {
        const char* name;
        // Writes the text straight into the program tree or the playlist entry, past every check
        // of the builders.
        std::function<void(void* program, ptree& entry)> plant;
    } places[] = {
        {"program file", [&](void* program, ptree&) { tree(program).put("program.<xmlattr>.name", bad); }},
        {"list file", [&](void*, ptree& entry) { entry.put("<xmlattr>.startDate", bad); }},
    };
    // The send_program modes under test, each a different path to the controller.
    const struct {
        const char* name;
        int mode;
    } modes[] = {{"play", 0}, {"local export", 1}, {"insert list", 2}};

    for (const auto& place : places) {
        for (const auto& m : modes) {
            SCOPED_TRACE(std::string(place.name) + ", " + m.name);
            // A fresh playlist for each combination keeps one planted text from reaching another
            // combination's build.
            void* playlist = create_playlist(1920, 1080, 3);
            void* program = create_program("p", "#000000");
            void* time = create_time();
            // One time panel, so the program has an area and a file worth building.
            ASSERT_NE(SL_FAILED_HANDLE, add_time(program, time, 0, 0, 8, 8, 0, "#000000", "0", "+", "0"));
            delete_time(time);
            ASSERT_EQ(0, add_program_in_playlist(playlist, program, 0, 10, "", "", "", "", 127));
            // The planted program is the playlist's only entry.
            place.plant(program, *static_cast<play_list*>(playlist)->entries[0]);

            // One work folder per combination, so the scan below sees only this build's files.
            const std::string work = root + "/" + place.name + "-" + m.name;
            controller->clear_log();
            sltest::ControllerWatch watch(*controller);
            long long freeSize = 0, totalSize = 0;
            EXPECT_EQ(-1, send_program(kIp, port(), "mirel", "mirel", work.c_str(), playlist, m.mode,
                                       &freeSize, &totalSize, 0, 1));
            // Deleting before the checks makes sure the playlist is gone even when an expectation
            // fails.
            delete_playlist(playlist);
            EXPECT_TRUE(watch.clean());
            EXPECT_TRUE(watch.kept());
            // None of play, list insertion, file moves or file placement may reach the controller.
            EXPECT_EQ(0u, controller->count("Play"));
            EXPECT_EQ(0u, controller->count("insertList"));
            EXPECT_EQ(0u, controller->count("MoveFile"));
            EXPECT_TRUE(controller->placements().empty());
            boost::system::error_code ec;
            // The error_code overload ends the loop without throwing when the build never made the
            // folder.
            for (boost::filesystem::recursive_directory_iterator it(work, ec), end; !ec && it != end;
                 it.increment(ec)) {
                if (!boost::filesystem::is_regular_file(it->path())) continue;
                // No file the build wrote may hold the planted control byte.
                EXPECT_EQ(std::string::npos, read_file(it->path().string()).find('\x0b')) << it->path();
            }
        }
    }
}

}  // namespace
