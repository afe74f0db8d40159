// Media panels: attribute order, stacking numbers, units carried, failures.
#include "programs/composition_fixture.h"

#include "programs/play_list.h"

#include <functional>

using namespace sltest;

namespace {

TEST_F(Composition, MediaPanelsWriteTheirAttributesInFileOrderWithTheirUnits) {
    void* video = create_video();
    void* border = create_broder();
    void* pic = create_pic();
    void* nvr = create_nvr();
    void* audio = create_audio();
    ASSERT_EQ(add_video_unit(video, 80, 1, 0, 30, "/media/clip.mp4", "0,0,10,10"), 0);
    ASSERT_EQ(add_broder_unit(border, 5, 2, 3, 4, 6, 7, "/m/b1.png", "/m/b2.png"), 0);
    ASSERT_EQ(add_pic_unit(pic, 10, 2, 3, "/m/p.JPG"), 0);
    ASSERT_EQ(add_nvr_unit(nvr, "n1", "u", "pw", "rtsp://127.0.0.1/s", 60, 50, "yes", 1, 2, 3, 4), 0);
    ASSERT_EQ(add_audio_unit(audio, 70, "/m/a.mp3"), 0);

    ASSERT_EQ(add_video(program, video, 0, 0, 128, 64, 1, 2, 3, "cl", "cr"), video);
    ASSERT_EQ(add_audio(program, audio), audio);
    ASSERT_EQ(add_broder(program, border, 0, 0, 128, 64, 255, "0,0,128,64"), border);
    ASSERT_EQ(add_pic(program, pic, 1, 2, 3, 4, -1), pic);
    ASSERT_EQ(add_nvr(program, nvr, 5, 6, 7, 8, 9, 10), nvr);
    ASSERT_EQ(add_animation(program, 0, 0, 128, 64, 20, 1, 2, 3, "left", 4, "#ff0000", 5,
                            "/m/snow.gif", "gif"),
              0);

    EXPECT_EQ(panels_xml(program),
              "<videopanel x=\"0\" y=\"0\" w=\"128\" h=\"64\" zOrder=\"0\" volumeMode=\"1\" "
              "videoType=\"2\" rotationMode=\"3\" clone=\"cl\" crop=\"cr\">"
              "<videoUnit volume=\"80\" scaleMode=\"1\" source=\"0\" playTime=\"30\" "
              "file=\"/media/clip.mp4\" crop=\"0,0,10,10\"/></videopanel>"
              "<muzak><unit volume=\"70\" file=\"/m/a.mp3\"/></muzak>"
              "<borderpanel x=\"0\" y=\"0\" w=\"128\" h=\"64\" zOrder=\"1\" transparency=\"255\" "
              "areaXYWH=\"0,0,128,64\"><unit duration=\"5\" file1=\"/m/b1.png\" file2=\"/m/b2.png\" "
              "borderWidth=\"2\" textureWidth=\"3\" stuntType=\"4\" stuntSpeed=\"6\" "
              "flickerGrade=\"7\"/></borderpanel>"
              "<picturepanel x=\"1\" y=\"2\" w=\"3\" h=\"4\" zOrder=\"2\" transparency=\"-1\">"
              "<picUnit file=\"/m/p.JPG\" fileType=\"JPG\" stuntType=\"2\" stuntSpeed=\"3\" "
              "stayTime=\"10\"/></picturepanel>"
              "<nvrpanel x=\"5\" y=\"6\" w=\"7\" h=\"8\" zOrder=\"3\" volumeMode=\"9\" "
              "rotationMode=\"10\"><nvrUnit nvrid=\"n1\" username=\"u\" password=\"pw\" "
              "nvraddr=\"rtsp://127.0.0.1/s\" playTime=\"60\" volume=\"50\" valid=\"yes\" x=\"1\" "
              "y=\"2\" width=\"3\" heigth=\"4\"/></nvrpanel>"
              "<animationbg x=\"0\" y=\"0\" w=\"128\" h=\"64\" zOrder=\"4\" transparency=\"20\" "
              "animationType=\"1\" density=\"2\" size=\"3\" direction=\"left\" speed=\"4\" "
              "color=\"#ff0000\" taper=\"5\" file=\"/m/snow.gif\" fileType=\"gif\" "
              "resistance=\"1\" mirror=\"0\"/>");
    EXPECT_EQ(AREA_ORDER, 5);

    // The attribute set follows the units on the handle; the writer puts it
    // on the element all the same.
    EXPECT_EQ(tree(video).back().first, "<xmlattr>");
    EXPECT_TRUE(tree(audio).find("<xmlattr>") == tree(audio).not_found());

    // Handed to the playlist with a second program: the playlist holds both
    // trees as composed and frees them with itself (TearDown).
    const std::string composed = xml(program);
    hand_program_to_playlist();
    void* second = create_program("p2", "#ffffff");
    ASSERT_EQ(add_pic(second, pic, 0, 0, 8, 8, 0), pic);
    ASSERT_EQ(add_program_in_playlist(playlist, second, 1, 20, "", "", "", "", 1), 0);
    const auto& programs = static_cast<play_list*>(playlist)->programs;
    ASSERT_EQ(programs.size(), 2u);
    EXPECT_EQ(xml(*programs[0]), composed);
    EXPECT_EQ(xml(*programs[1]),
              "<program name=\"p2\" bgColor=\"#ffffff\"><picturepanel x=\"0\" y=\"0\" w=\"8\" "
              "h=\"8\" zOrder=\"5\" transparency=\"0\"><picUnit file=\"/m/p.JPG\" fileType=\"JPG\" "
              "stuntType=\"2\" stuntSpeed=\"3\" stayTime=\"10\"/></picturepanel></program>");

    delete_video(video);
    delete_broder(border);
    delete_pic(pic);
    delete_nvr(nvr);
    delete_audio(audio);
}

TEST_F(Composition, AudioPanelWithoutUnitsIsAnEmptyMuzakAndLeavesTheCount) {
    void* audio = create_audio();
    AREA_ORDER = 3;
    EXPECT_EQ(add_audio(program, audio), audio);
    EXPECT_EQ(panels_xml(program), "<muzak/>");
    EXPECT_EQ(AREA_ORDER, 3);
    delete_audio(audio);
}

TEST_F(Composition, PictureAttachedTwiceGivesTwoElementsWithConsecutiveOrder) {
    void* pic = create_pic();
    AREA_ORDER = 5;
    ASSERT_EQ(add_pic(program, pic, 0, 0, 10, 10, 1), pic);
    ASSERT_EQ(add_pic(program, pic, 0, 0, 20, 20, 2), pic);
    EXPECT_EQ(panels_xml(program),
              "<picturepanel x=\"0\" y=\"0\" w=\"10\" h=\"10\" zOrder=\"5\" transparency=\"1\"/>"
              "<picturepanel x=\"0\" y=\"0\" w=\"20\" h=\"20\" zOrder=\"6\" transparency=\"2\"/>");
    EXPECT_EQ(attrs(pic), "x=0;y=0;w=20;h=20;zOrder=6;transparency=2;");
    delete_pic(pic);
}

// Each text argument of a media panel, null: -1 (all bits set for the
// handle builders), nothing attached, AREA_ORDER kept, and the attributes put
// before it left on the caller's handle.
TEST_F(Composition, NullTextStopsEveryMediaPanelBuilder) {
    expect_null_text_failures({
        {"video clone", [&](void* p) { return add_video(program, p, 1, 2, 3, 4, 5, 6, 7, nullptr, "k") == SL_FAILED_HANDLE; },
         "x=1;y=2;w=3;h=4;zOrder=9;volumeMode=5;videoType=6;rotationMode=7;clone=;"},
        {"video crop", [&](void* p) { return add_video(program, p, 1, 2, 3, 4, 5, 6, 7, "c", nullptr) == SL_FAILED_HANDLE; },
         "x=1;y=2;w=3;h=4;zOrder=9;volumeMode=5;videoType=6;rotationMode=7;clone=c;crop=;"},
        {"border areaXYWH", [&](void* p) { return add_broder(program, p, 1, 2, 3, 4, 5, nullptr) == SL_FAILED_HANDLE; },
         "x=1;y=2;w=3;h=4;zOrder=9;transparency=5;areaXYWH=;"},
        {"animation direction", [&](void*) { return add_animation(program, 1, 2, 3, 4, 5, 6, 7, 8, nullptr, 9, "c", 1, "f", "t") == -1; }, ""},
        {"animation color", [&](void*) { return add_animation(program, 1, 2, 3, 4, 5, 6, 7, 8, "d", 9, nullptr, 1, "f", "t") == -1; }, ""},
        {"animation file", [&](void*) { return add_animation(program, 1, 2, 3, 4, 5, 6, 7, 8, "d", 9, "c", 1, nullptr, "t") == -1; }, ""},
        {"animation fileType", [&](void*) { return add_animation(program, 1, 2, 3, 4, 5, 6, 7, 8, "d", 9, "c", 1, "f", nullptr) == -1; }, ""},
    });
}

TEST_F(Composition, RefilledAttributeKeepsItsPlaceAfterAFailedAttach) {
    // A handle that failed once keeps its partial attributes; a successful
    // attach afterwards puts every value where it stands.
    void* video = create_video();
    ASSERT_EQ(add_video(program, video, 1, 1, 1, 1, 1, 1, 1, nullptr, "k"), SL_FAILED_HANDLE);
    ASSERT_EQ(add_video(program, video, 2, 2, 2, 2, 2, 2, 2, "c", "k"), video);
    EXPECT_EQ(panels_xml(program),
              "<videopanel x=\"2\" y=\"2\" w=\"2\" h=\"2\" zOrder=\"0\" volumeMode=\"2\" "
              "videoType=\"2\" rotationMode=\"2\" clone=\"c\" crop=\"k\"/>");
    delete_video(video);
}

}  // namespace
