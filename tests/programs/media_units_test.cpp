// Media unit builders: element names, attribute order, value texts, and the
// all-or-nothing rule on failure.
#include "programs/composition_fixture.h"

#include <functional>

using namespace sltest;

namespace {

class Units : public ::testing::Test {
protected:
    void SetUp() override { panel = create_video(); }
    void TearDown() override { delete_video(panel); }
    void* panel = nullptr;
};

// Each case runs one builder on its own new video panel, so the serialized XML holds exactly that
// unit, and compares the whole text, which also fixes attribute order. Argument order and
// attribute order differ: the picture case passes 5, 6, 7 and expects stayTime="5", stuntType="6",
// stuntSpeed="7". Its fileType="png" is never passed; it comes from the file name.
TEST_F(Units, EachUnitIsOneElementWithItsAttributesInOrder) {
    struct Case {
        const char* name;
        std::function<int(void*)> call;
        const char* expected;
    };
    // The audio and border builders both emit an element named plainly "unit", unlike the other
    // kinds, so only their attributes tell them apart.
    const Case cases[] = {
        {"video", [](void* p) { return add_video_unit(p, 80, 1, 10, 30, "/v/a.mp4", "1,2,3,4"); },
         "<videoUnit volume=\"80\" scaleMode=\"1\" source=\"10\" playTime=\"30\" file=\"/v/a.mp4\" crop=\"1,2,3,4\"/>"},
        {"picture", [](void* p) { return add_pic_unit(p, 5, 6, 7, "/p/x.png"); },
         "<picUnit file=\"/p/x.png\" fileType=\"png\" stuntType=\"6\" stuntSpeed=\"7\" stayTime=\"5\"/>"},
        {"image", [](void* p) { return add_text_unit_img(p, 5, 6, 7, "/p/t.bmp"); },
         "<imageUnit file=\"/p/t.bmp\" stuntSpeed=\"6\" stayTime=\"5\" lastPicMoveWidth=\"7\"/>"},
        {"hollow", [](void* p) { return add_colorful_hollowunit(p, 1, 2, 3, "/p/h.png"); },
         "<hollowUnit file=\"/p/h.png\" stuntType=\"1\" stuntSpeed=\"2\" stayTime=\"3\"/>"},
        {"mask", [](void* p) { return add_colorful_fontunit(p, "/p/m.png", 1, 2, 3, 4, 5, 6, 7); },
         "<maskUnit file=\"/p/m.png\" stuntType=\"1\" stuntSpeed=\"2\" stayTime=\"3\" waveStuntType=\"4\" "
         "waveCount=\"5\" waveSpeed=\"6\" waveAmplitude=\"7\"/>"},
        {"audio", [](void* p) { return add_audio_unit(p, 90, "/a/s.mp3"); },
         "<unit volume=\"90\" file=\"/a/s.mp3\"/>"},
        {"border", [](void* p) { return add_broder_unit(p, 1, 2, 3, 4, 5, 6, "/b/1.png", "/b/2.png"); },
         "<unit duration=\"1\" file1=\"/b/1.png\" file2=\"/b/2.png\" borderWidth=\"2\" textureWidth=\"3\" "
         "stuntType=\"4\" stuntSpeed=\"5\" flickerGrade=\"6\"/>"},
        {"recorder", [](void* p) { return add_nvr_unit(p, "id", "admin", "secret", "10.0.0.9", 1, 2, "whatever it is", 3, 4, 5, 6); },
         "<nvrUnit nvrid=\"id\" username=\"admin\" password=\"secret\" nvraddr=\"10.0.0.9\" playTime=\"1\" "
         "volume=\"2\" valid=\"whatever it is\" x=\"3\" y=\"4\" width=\"5\" heigth=\"6\"/>"},
    };
    for (const auto& c : cases) {
        // The cases share one test body, so the trace names the case in any failure message.
        SCOPED_TRACE(c.name);
        // A fresh panel per case, rather than the fixture's panel, keeps earlier cases' units out
        // of the compared text.
        void* p = create_video();
        // ASSERT ends the test on a non-zero return, so the XML of a panel that refused the unit
        // is never compared.
        ASSERT_EQ(c.call(p), 0);
        EXPECT_EQ(xml(p), c.expected);
        delete_video(p);
    }
}

// Image and video units are interleaved on one panel. The text lists them in call order, each with
// its own attributes, so appending never reorders or rewrites earlier units. An empty crop stays
// as crop="".
TEST_F(Units, UnitsOfAnyKindKeepCallOrderAndEarlierUnitsStayUnchanged) {
    ASSERT_EQ(add_text_unit_img(panel, 1, 1, 1, "a.png"), 0);
    ASSERT_EQ(add_video_unit(panel, 1, 2, 3, 4, "v1.mp4", ""), 0);
    ASSERT_EQ(add_text_unit_img(panel, 2, 2, 2, "b.png"), 0);
    ASSERT_EQ(add_video_unit(panel, 5, 6, 7, 8, "v2.mp4", "c"), 0);
    EXPECT_EQ(xml(panel),
              "<imageUnit file=\"a.png\" stuntSpeed=\"1\" stayTime=\"1\" lastPicMoveWidth=\"1\"/>"
              "<videoUnit volume=\"1\" scaleMode=\"2\" source=\"3\" playTime=\"4\" file=\"v1.mp4\" crop=\"\"/>"
              "<imageUnit file=\"b.png\" stuntSpeed=\"2\" stayTime=\"2\" lastPicMoveWidth=\"2\"/>"
              "<videoUnit volume=\"5\" scaleMode=\"6\" source=\"7\" playTime=\"8\" file=\"v2.mp4\" crop=\"c\"/>");
}

// -2147483647 - 1 spells INT_MIN because 2147483648 does not fit an int. All four bounds come back
// as plain decimal. Empty file and crop texts still appear as attributes with empty values. The
// expected string is the first child's attributes joined as name=value; pairs.
TEST_F(Units, IntegersAreDecimalAndEmptyTextsArePresent) {
    ASSERT_EQ(add_video_unit(panel, -1, 0, 2147483647, -2147483647 - 1, "", ""), 0);
    EXPECT_EQ(attrs(tree(panel).front().second),
              "volume=-1;scaleMode=0;source=2147483647;playTime=-2147483648;file=;crop=;");
}

// A null text anywhere in a unit's arguments: -1 and the panel exactly as it
// was (no partial unit).
TEST_F(Units, NullTextLeavesThePanelAsItWas) {
    // Each entry passes nullptr in exactly one text argument, covering every text parameter of
    // every builder: two for video, two for border, five for the recorder.
    const std::function<int(void*)> calls[] = {
        [](void* p) { return add_video_unit(p, 1, 1, 1, 1, nullptr, "c"); },
        [](void* p) { return add_video_unit(p, 1, 1, 1, 1, "f", nullptr); },
        [](void* p) { return add_pic_unit(p, 1, 1, 1, nullptr); },
        [](void* p) { return add_text_unit_img(p, 1, 1, 1, nullptr); },
        [](void* p) { return add_colorful_hollowunit(p, 1, 1, 1, nullptr); },
        [](void* p) { return add_colorful_fontunit(p, nullptr, 1, 1, 1, 1, 1, 1, 1); },
        [](void* p) { return add_audio_unit(p, 1, nullptr); },
        [](void* p) { return add_broder_unit(p, 1, 1, 1, 1, 1, 1, nullptr, "b"); },
        [](void* p) { return add_broder_unit(p, 1, 1, 1, 1, 1, 1, "a", nullptr); },
        [](void* p) { return add_nvr_unit(p, nullptr, "u", "p", "a", 1, 1, "v", 1, 1, 1, 1); },
        [](void* p) { return add_nvr_unit(p, "n", nullptr, "p", "a", 1, 1, "v", 1, 1, 1, 1); },
        [](void* p) { return add_nvr_unit(p, "n", "u", nullptr, "a", 1, 1, "v", 1, 1, 1, 1); },
        [](void* p) { return add_nvr_unit(p, "n", "u", "p", nullptr, 1, 1, "v", 1, 1, 1, 1); },
        [](void* p) { return add_nvr_unit(p, "n", "u", "p", "a", 1, 1, nullptr, 1, 1, 1, 1); },
    };
    // A unit added first makes the compared panel non-empty, so a failing call that removed or
    // rewrote existing content would also show.
    ASSERT_EQ(add_audio_unit(panel, 3, "kept.mp3"), 0);
    const std::string before = xml(panel);
    int i = 0;
    for (const auto& call : calls) {
        // The lambdas have no names, so the index identifies the failing call.
        SCOPED_TRACE(i++);
        EXPECT_EQ(call(panel), -1);
        // The full text is compared after every call, so a partial unit left by any earlier entry
        // fails this and every later check.
        EXPECT_EQ(xml(panel), before);
    }
}

// fileType is the text after the last "." of the part after the last "/". "archive.tar.gz" gives
// "gz", "trailing." gives "", and ".hidden" gives "hidden" because a leading dot still counts.
// "/media/old.d/picture" gives "" because its only dot is in a folder.
TEST_F(Units, PictureTypeComesFromTheFileNameOnly) {
    const struct {
        const char* file;
        const char* fileType;
    } cases[] = {
        {"/media/photo.JPG", "JPG"},
        {"/media/archive.tar.gz", "gz"},
        {"/media/trailing.", ""},
        {"plain.png", "png"},
        {"/media/.hidden", "hidden"},
        // A "." in a folder never reaches the type: no name, no "/", no "..".
        {"/media/old.d/picture", ""},
        {"/a.b/../c/pic", ""},
        {"/a.b/c.d/pic.bmp", "bmp"},
        {"noextension", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        void* p = create_pic();
        ASSERT_EQ(add_pic_unit(p, 1, 2, 3, c.file), 0);
        // get<std::string> throws when the path is missing, so an empty expected type also proves
        // the attribute is written.
        EXPECT_EQ(tree(p).get<std::string>("picUnit.<xmlattr>.fileType"), c.fileType);
        // The file attribute echoes the input unchanged, including "" and "..".
        EXPECT_EQ(tree(p).get<std::string>("picUnit.<xmlattr>.file"), c.file);
        delete_pic(p);
    }
}

// Units added to a panel after it is attached stay on the handle: the program keeps only the unit
// present at attach time, while the handle's tree holds both. The test still deletes the handle
// itself.
TEST_F(Composition, UnitAddedAfterTheAttachStaysOnTheHandle) {
    void* audio = create_audio();
    ASSERT_EQ(add_audio_unit(audio, 1, "one.mp3"), 0);
    ASSERT_EQ(add_audio(program, audio), audio);
    ASSERT_EQ(add_audio_unit(audio, 2, "two.mp3"), 0);
    EXPECT_EQ(panels_xml(program), "<muzak><unit volume=\"1\" file=\"one.mp3\"/></muzak>");
    EXPECT_EQ(tree(audio).size(), 2u);
    delete_audio(audio);
}

}  // namespace
