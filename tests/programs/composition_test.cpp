// Composition handles, program trees, playlist entries and AREA_ORDER.
#include "programs/composition_fixture.h"

#include "emulator/emulator.h"
#include "programs/XmlFiles.h"
#include "programs/play_list.h"

#include <cstdint>

using namespace sltest;

namespace {

// Treats a playlist handle as the play_list it points to, so the tests can inspect its entries and
// programs.
play_list& list_of(void* handle) { return *static_cast<play_list*>(handle); }

// zOrder takes AREA_ORDER as each panel is attached (0, 1, 2). Attaching the same video handle
// again adds a second panel with the new position.
TEST_F(Composition, ProgramCarriesNameAndColourThenPanelsInAttachOrder) {
    EXPECT_EQ(xml(program), "<program name=\"p1\" bgColor=\"#000000\"/>");

    void* video = create_video();
    void* pic = create_pic();
    ASSERT_EQ(add_video(program, video, 0, 0, 64, 32, 1, 2, 0, "c", "k"), video);
    ASSERT_EQ(add_pic(program, pic, 64, 0, 64, 32, 100), pic);
    ASSERT_EQ(add_video(program, video, 0, 32, 64, 32, 1, 2, 0, "c", "k"), video);
    EXPECT_EQ(xml(program),
              "<program name=\"p1\" bgColor=\"#000000\">"
              "<videopanel x=\"0\" y=\"0\" w=\"64\" h=\"32\" zOrder=\"0\" volumeMode=\"1\" "
              "videoType=\"2\" rotationMode=\"0\" clone=\"c\" crop=\"k\"/>"
              "<picturepanel x=\"64\" y=\"0\" w=\"64\" h=\"32\" zOrder=\"1\" transparency=\"100\"/>"
              "<videopanel x=\"0\" y=\"32\" w=\"64\" h=\"32\" zOrder=\"2\" volumeMode=\"1\" "
              "videoType=\"2\" rotationMode=\"0\" clone=\"c\" crop=\"k\"/>"
              "</program>");
    delete_video(video);
    delete_pic(pic);
}

TEST_F(Composition, TextsAreStoredUnchangedAndEscapedOnlyByTheFileWriter) {
    // The name holds characters that XML must escape, including a newline.
    void* p = create_program(" a<b> & \"c\" 'd'\n", "");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tree(p).get<std::string>("program.<xmlattr>.name"), " a<b> & \"c\" 'd'\n");
    // xml_document escapes only when writing: & < > " ' become entities and the newline becomes
    // &#10;, while the tree keeps the raw text.
    EXPECT_EQ(sl::xml_document(tree(p)),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<program name=\" a&lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;&#10;\" bgColor=\"\"/>\n");
    // A conforming parser reads the host's text back.
    emu::XmlDoc doc;
    std::string error;
    ASSERT_TRUE(emu::parse_xml_text(sl::xml_document(tree(p)), doc, &error)) << error;
    EXPECT_EQ(" a<b> & \"c\" 'd'\n", doc.root.attr("name"));
    delete_program(p);
}

// A null name or a null colour makes create_program return null instead of a program.
TEST_F(Composition, NullProgramNameOrColourGivesNoProgram) {
    EXPECT_EQ(create_program(nullptr, "#fff"), nullptr);
    EXPECT_EQ(create_program("n", nullptr), nullptr);
}

// Audio takes no zOrder: after video (0) and audio the counter is 1, so the picture gets 1. The
// counter is shared across programs, so p2's animation gets 2.
TEST_F(Composition, AreaOrderCountsAcrossProgramsAndSkipsAudio) {
    void* audio = create_audio();
    void* video = create_video();
    void* pic = create_pic();
    ASSERT_EQ(add_video(program, video, 0, 0, 1, 1, 0, 0, 0, "", ""), video);
    ASSERT_EQ(add_audio(program, audio), audio);
    EXPECT_EQ(AREA_ORDER, 1);
    ASSERT_EQ(add_pic(program, pic, 0, 0, 1, 1, 0), pic);
    EXPECT_EQ(tree(program).get<std::string>("program.picturepanel.<xmlattr>.zOrder"), "1");

    // A second program composed without a reset continues the count.
    void* second = create_program("p2", "#111111");
    // add_animation builds its own panel and returns 0 on success instead of a handle.
    ASSERT_EQ(add_animation(second, 0, 0, 8, 8, 0, 1, 2, 3, "up", 4, "#fff", 5, "/m/a.gif", "gif"), 0);
    EXPECT_EQ(tree(second).get<std::string>("program.animationbg.<xmlattr>.zOrder"), "2");
    EXPECT_EQ(AREA_ORDER, 3);

    // Handles, units, entries and style leave it alone.
    void* clock = create_clock();
    delete_clock(clock);
    ASSERT_EQ(add_video_unit(video, 1, 1, 1, 1, "v.mp4", ""), 0);
    ASSERT_EQ(set_playlist_style(playlist, 1, 0, 0, 0, 1, 0, 0), 0);
    // Entries, units, style and handle create/delete leave AREA_ORDER at 3.
    ASSERT_EQ(add_program_in_playlist(playlist, second, 0, 0, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(AREA_ORDER, 3);

    // delete_program resets, also for a null handle; create_playlist resets.
    delete_program(nullptr);
    EXPECT_EQ(AREA_ORDER, 0);
    ASSERT_EQ(add_pic(program, pic, 0, 0, 1, 1, 0), pic);
    EXPECT_EQ(AREA_ORDER, 1);
    // Any create_playlist resets the counter, not only the fixture's.
    void* other = create_playlist(64, 32, 0);
    EXPECT_EQ(AREA_ORDER, 0);
    delete_playlist(other);

    delete_audio(audio);
    delete_video(video);
    delete_pic(pic);
}

// A null crop makes the builder fail, with SL_FAILED_HANDLE equal to (void*)-1. The counter stays
// at 7 and the program is unchanged.
TEST_F(Composition, FailedBuilderKeepsCounterAndProgramButLeavesPutAttributesOnHandle) {
    AREA_ORDER = 7;
    void* video = create_video();
    const std::string before = xml(program);
    EXPECT_EQ(add_video(program, video, 1, 2, 3, 4, 5, 6, 7, "clone", nullptr),
              reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)));
    // Repeating the call fails the same way. The attributes are overwritten in place, so each name
    // still appears once on the handle.
    EXPECT_EQ(add_video(program, video, 1, 2, 3, 4, 5, 6, 7, "clone", nullptr), SL_FAILED_HANDLE);
    EXPECT_EQ(AREA_ORDER, 7);
    EXPECT_EQ(xml(program), before);
    // The attributes put before the null text stay; the failing one is present, empty.
    EXPECT_EQ(attrs(video),
              "x=1;y=2;w=3;h=4;zOrder=7;volumeMode=5;videoType=6;rotationMode=7;clone=clone;crop=;");

    // Own-panel builder: nothing attached, counter unchanged.
    EXPECT_EQ(add_animation(program, 0, 0, 1, 1, 0, 0, 0, 0, "d", 0, nullptr, 0, "f", "t"), -1);
    EXPECT_EQ(AREA_ORDER, 7);
    EXPECT_EQ(xml(program), before);
    delete_video(video);
}

// Attaching copies the handle's current units. The handle keeps collecting units, so the second
// attach copies a.png and b.png, while the first copy keeps a.png only.
TEST_F(Composition, PanelCopyIsFixedAtAttachAndReattachAppendsAnotherCopy) {
    void* pic = create_pic();
    ASSERT_EQ(add_pic_unit(pic, 5, 1, 2, "/m/a.png"), 0);
    ASSERT_EQ(add_pic(program, pic, 10, 0, 8, 8, 0), pic);
    ASSERT_EQ(add_pic_unit(pic, 6, 1, 2, "/m/b.png"), 0);  // too late for the first copy
    ASSERT_EQ(add_pic(program, pic, 20, 0, 8, 8, 0), pic);

    EXPECT_EQ(panels_xml(program),
              "<picturepanel x=\"10\" y=\"0\" w=\"8\" h=\"8\" zOrder=\"0\" transparency=\"0\">"
              "<picUnit file=\"/m/a.png\" fileType=\"png\" stuntType=\"1\" stuntSpeed=\"2\" stayTime=\"5\"/>"
              "</picturepanel>"
              "<picturepanel x=\"20\" y=\"0\" w=\"8\" h=\"8\" zOrder=\"1\" transparency=\"0\">"
              "<picUnit file=\"/m/a.png\" fileType=\"png\" stuntType=\"1\" stuntSpeed=\"2\" stayTime=\"5\"/>"
              "<picUnit file=\"/m/b.png\" fileType=\"png\" stuntType=\"1\" stuntSpeed=\"2\" stayTime=\"6\"/>"
              "</picturepanel>");
    const ptree& el = tree(program).get_child("program");
    // The last child of the program element is the second picturepanel; the attribute node is
    // first.
    const ptree& second = std::prev(el.end())->second;
    // The handle holds the second call's values where the first put them.
    EXPECT_EQ(tree(pic).get<std::string>("<xmlattr>.x"), "20");
    // Still six attributes (x, y, w, h, zOrder, transparency): the second attach replaced their
    // values without adding new ones.
    EXPECT_EQ(tree(pic).get_child("<xmlattr>").size(), 6u);

    // A unit added after the last attach stays on the handle only.
    ASSERT_EQ(add_pic_unit(pic, 7, 0, 0, "/m/c.png"), 0);
    EXPECT_EQ(tree(pic).count("picUnit"), 3u);
    // The copy made at the second attach still holds two units.
    EXPECT_EQ(second.count("picUnit"), 2u);
    delete_pic(pic);
}

TEST_F(Composition, PlaylistEntriesKeepCallOrderAndOwnTheirPrograms) {
    void* second = create_program("p2", "#222222");
    hand_program_to_playlist();
    // Null date and time texts become empty attributes; "times" is always written empty.
    ASSERT_EQ(add_program_in_playlist(playlist, second, 1, -5, nullptr, nullptr, nullptr, nullptr, 0), 0);

    const play_list& list = list_of(playlist);
    ASSERT_EQ(list.entries.size(), 2u);
    ASSERT_EQ(list.programs.size(), 2u);
    // The playlist stores the program pointers themselves, in call order.
    EXPECT_EQ(list.programs[0], program);
    EXPECT_EQ(list.programs[1], second);
    EXPECT_EQ(element_xml("program", *list.entries[0]),
              "<program playMode=\"0\" playTime=\"10\" startDate=\"2024-01-01\" "
              "stopDate=\"2024-12-31\" startTime=\"08:00:00\" stopTime=\"20:00:00\" "
              "weekFlg=\"127\" times=\"\"/>");
    EXPECT_EQ(list.entries[0]->size(), 1u);  // the attribute set alone
    EXPECT_EQ(attrs(*list.entries[1]),
              "playMode=1;playTime=-5;startDate=;stopDate=;startTime=;stopTime=;weekFlg=0;times=;");

    // The playlist holds the program itself: a panel attached later is in it.
    void* pic = create_pic();
    // Attached after the hand-over, yet visible through the playlist, because both refer to the
    // same program.
    ASSERT_EQ(add_pic(second, pic, 0, 0, 4, 4, 0), pic);
    delete_pic(pic);
    EXPECT_EQ(list.programs[1]->get_child("program").count("picturepanel"), 1u);
    // delete_playlist (TearDown) frees both programs and entries.
}

// Every create gives an empty tree and every delete accepts null. add_audio_unit works on every
// handle kind, so each delete is also tested on a tree that is not empty.
TEST(CompositionHandles, EveryDeleteIgnoresNullAndFreesWhatItIsGiven) {
    using Create = void* (*)();
    using Delete = void (*)(void*);
    const struct {
        Create create;
        Delete destroy;
    } family[] = {
        {create_video, delete_video},         {create_pic, delete_pic},
        {create_weather, delete_weather},     {create_text, delete_text},
        {create_rich_text, delete_rich_text}, {create_colortext, delete_colortext},
        {create_time, delete_time},           {create_calendar, delete_calendar},
        {create_sensor, delete_sensor},       {create_db, delete_db},
        {create_db_unit, delete_db_unit},     {create_audio, delete_audio},
        {create_broder, delete_broder},       {create_dynamic, delete_dynamic},
        {create_clock, delete_clock},         {create_nvr, delete_nvr},
    };
    // A nonzero start value shows that creating and deleting handles never changes the counter.
    AREA_ORDER = 4;
    for (const auto& kind : family) {
        kind.destroy(nullptr);
        void* handle = kind.create();
        ASSERT_NE(handle, nullptr);
        EXPECT_TRUE(tree(handle).empty());
        EXPECT_TRUE(tree(handle).data().empty());
        // Filled handles are freed whole (the sanitizer build checks it).
        ASSERT_EQ(add_audio_unit(handle, 1, "a.mp3"), 0);
        kind.destroy(handle);
    }
    EXPECT_EQ(AREA_ORDER, 4);
    delete_playlist(nullptr);
    // Set back to zero for the tests that follow.
    AREA_ORDER = 0;
}

}  // namespace
