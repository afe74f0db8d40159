// Text and time panels with their units and the clock's hands: the written
// XML of each (attribute orders that differ from the argument orders, the
// constant "point"), stacking numbers, and the failure rules.
#include "programs/composition_fixture.h"

#include <functional>

using namespace sltest;

namespace {

// Builds six panel handles, fills them with units and hands, attaches them to the fixture's
// program alongside a handle-less count panel, and compares the whole written panel XML to one
// literal, so attribute order, escaping and zOrder are all pinned at once.
TEST_F(Composition, TextAndTimePanelsWriteTheirAttributesAndUnitsInFileOrder) {
    void* text = create_text();
    void* rich = create_rich_text();
    void* colour = create_colortext();
    void* clock = create_clock();
    void* time = create_time();
    void* calendar = create_calendar();

    // Image and text pages mixed in one text panel keep their call order.
    ASSERT_EQ(add_text_unit_img(text, 5, 6, 7, "/m/a.png"), 0);
    // The text unit takes stayTime first and stuntSpeed second: 10 and 2 here come out as
    // stayTime="10" and stuntSpeed="2", with fontSizeType="point" added though no argument
    // supplies it.
    ASSERT_EQ(add_text_unit_text(text, 10, 2, "Sans", 24, "bold", "center", "#fff", "#000", "Hi"), 0);
    ASSERT_EQ(add_text_unit_img(text, 8, 9, 0, "/m/b.png"), 0);
    // Here 3 becomes stayTime and 4 stuntSpeed; the markup content "<p>x</p>" is written
    // entity-escaped inside the attribute.
    ASSERT_EQ(add_rich_text_unit(rich, 3, 4, "/m/bg.png", "#123456", "<p>x</p>"), 0);
    ASSERT_EQ(add_colorful_hollowunit(colour, 1, 2, 3, "/m/h.png"), 0);
    // The seven numbers map in order to stuntType, stuntSpeed, stayTime, waveStuntType, waveCount,
    // waveSpeed and waveAmplitude of the mask unit.
    ASSERT_EQ(add_colorful_fontunit(colour, "/m/k.png", 4, 5, 6, 7, 8, 9, 10), 0);
    ASSERT_EQ(add_clock_hour(clock, "/m/h.png", "#f00", 30, 4), 0);
    ASSERT_EQ(add_clock_minute(clock, "/m/m.png", "#0f0", 40, 3), 0);
    // An empty image path is accepted for a hand and written as image="".
    ASSERT_EQ(add_clock_second(clock, "", "#00f", 50, 1), 0);
    ASSERT_EQ(add_time_unit(time, "hh:mm", "#fff", "Mono", 12, 1, 2, "italic"), 0);
    ASSERT_EQ(add_calendar_unit(calendar, "week", "#eee", "Serif", 14, 3, 4, "", "Today"), 0);

    // A panel builder that takes a handle returns that same handle on success. The trailing 5, 2,
    // 1 are transparency, stuntType and unitType, yet the XML writes stuntType and unitType before
    // transparency.
    ASSERT_EQ(add_text(program, text, 0, 0, 64, 32, 5, 2, 1), text);
    // Each attach writes the current AREA_ORDER as zOrder and then adds one: the text panel got
    // zOrder 0 and left the counter at 1.
    ASSERT_EQ(AREA_ORDER, 1);
    // 50, 7, 2 are transparency, stuntType and alignment_H, written in that same order.
    ASSERT_EQ(add_rich_text(program, rich, 1, 2, 3, 4, 50, 7, 2), rich);
    ASSERT_EQ(add_colorful_subtitle(program, colour, 5, 6, 7, 8), colour);
    ASSERT_EQ(add_clock(program, clock, 0, 0, 32, 32, 0, "+8", "1", "0", "#a", "#b", "#c",
                        "/m/face.png"),
              clock);
    // The count panel has no handle of its own and returns 0 instead of a handle, but it still
    // takes a zOrder (4) and advances the counter.
    ASSERT_EQ(add_count(program, 1, 1, 2, 2, 9, "#000", "+1", "up", "2025-01-01", "00:00:00",
                        "left %d", "#fff", "Sans", 16, 3, 4, "bold", "day"),
              0);
    ASSERT_EQ(add_time(program, time, 0, 0, 8, 8, 1, "#000", "+2", "0", "-5"), time);
    ASSERT_EQ(add_calendar(program, calendar, 0, 0, 9, 9, 2, "#111", "-3", "1", "7"), calendar);
    // Seven attaches took zOrders 0 through 6, leaving 7.
    EXPECT_EQ(AREA_ORDER, 7);

    EXPECT_EQ(panels_xml(program),
              // transparency last on a text panel, after the two types
              "<textpanel x=\"0\" y=\"0\" w=\"64\" h=\"32\" zOrder=\"0\" stuntType=\"2\" "
              "unitType=\"1\" transparency=\"5\">"
              "<imageUnit file=\"/m/a.png\" stuntSpeed=\"6\" stayTime=\"5\" lastPicMoveWidth=\"7\"/>"
              "<textUnit content=\"Hi\" stuntSpeed=\"2\" stayTime=\"10\" fontColor=\"#fff\" "
              "bgColor=\"#000\" fontName=\"Sans\" fontSize=\"24\" fontSizeType=\"point\" "
              "fontAttributes=\"bold\" fontAlignment=\"center\"/>"
              "<imageUnit file=\"/m/b.png\" stuntSpeed=\"9\" stayTime=\"8\" lastPicMoveWidth=\"0\"/>"
              "</textpanel>"
              // stuntType before transparency, alignment_H with an underscore
              "<richtextpanel x=\"1\" y=\"2\" w=\"3\" h=\"4\" zOrder=\"1\" stuntType=\"7\" "
              "transparency=\"50\" alignment_H=\"2\">"
              "<textUnit content=\"&lt;p&gt;x&lt;/p&gt;\" stuntSpeed=\"4\" stayTime=\"3\" "
              "bgColor=\"#123456\" bgImagePath=\"/m/bg.png\"/></richtextpanel>"
              "<colortextpanel x=\"5\" y=\"6\" w=\"7\" h=\"8\" zOrder=\"2\">"
              "<hollowUnit file=\"/m/h.png\" stuntType=\"1\" stuntSpeed=\"2\" stayTime=\"3\"/>"
              "<maskUnit file=\"/m/k.png\" stuntType=\"4\" stuntSpeed=\"5\" stayTime=\"6\" "
              "waveStuntType=\"7\" waveCount=\"8\" waveSpeed=\"9\" waveAmplitude=\"10\"/>"
              "</colortextpanel>"
              "<clockpanel x=\"0\" y=\"0\" w=\"32\" h=\"32\" zOrder=\"3\" transparency=\"0\" "
              "timeEquation=\"+8\" positiveTE=\"1\" adjustment=\"0\" hourColor=\"#a\" "
              "minuteColor=\"#b\" secondColor=\"#c\" bgImage=\"/m/face.png\">"
              "<hour image=\"/m/h.png\" color=\"#f00\" l=\"30\" width=\"4\"/>"
              "<minute image=\"/m/m.png\" color=\"#0f0\" l=\"40\" width=\"3\"/>"
              "<second image=\"\" color=\"#00f\" l=\"50\" width=\"1\"/></clockpanel>"
              // "fontSizeType" between "fontSize" and "contentX"
              "<countpanel x=\"1\" y=\"1\" w=\"2\" h=\"2\" zOrder=\"4\" transparency=\"9\" "
              "bgColor=\"#000\" timeEquation=\"+1\" targetType=\"up\" targetDate=\"2025-01-01\" "
              "targetTime=\"00:00:00\" content=\"left %d\" fontColor=\"#fff\" fontName=\"Sans\" "
              "fontSize=\"16\" fontSizeType=\"point\" contentX=\"3\" contentY=\"4\" "
              "fontAttributes=\"bold\" convert=\"day\"/>"
              // time and calendar end with the constant, though they have no font size
              "<timepanel x=\"0\" y=\"0\" w=\"8\" h=\"8\" zOrder=\"5\" transparency=\"1\" "
              "bgColor=\"#000\" timeEquation=\"+2\" positiveTE=\"0\" adjustment=\"-5\" "
              "fontSizeType=\"point\"><dateTime content=\"hh:mm\" fontColor=\"#fff\" "
              "fontName=\"Mono\" fontSize=\"12\" contentX=\"1\" contentY=\"2\" "
              "fontAttributes=\"italic\"/></timepanel>"
              "<calendarpanel x=\"0\" y=\"0\" w=\"9\" h=\"9\" zOrder=\"6\" transparency=\"2\" "
              "bgColor=\"#111\" timeEquation=\"-3\" positiveTE=\"1\" adjustment=\"7\" "
              "fontSizeType=\"point\"><calendar mode=\"week\" fontColor=\"#eee\" "
              "fontName=\"Serif\" fontSize=\"14\" contentX=\"3\" contentY=\"4\" "
              "fontAttributes=\"\" textContent=\"Today\"/></calendarpanel>");

    // A hand or a page added after the attach stays on the handle only.
    const std::string composed = xml(program);
    // The hand and the page added after the attach must not show in the program's XML compared
    // below.
    ASSERT_EQ(add_clock_hour(clock, "/m/late.png", "#fff", 1, 1), 0);
    ASSERT_EQ(add_text_unit_text(text, 1, 1, "f", 1, "", "", "", "", "late"), 0);
    EXPECT_EQ(xml(program), composed);
    // The late hour is still appended to the clock handle itself, after its three earlier hands.
    EXPECT_EQ(tree(clock).back().first, "hour");

    // Every created handle is deleted by the test after use, attached or not.
    delete_text(text);
    delete_rich_text(rich);
    delete_colortext(colour);
    delete_clock(clock);
    delete_time(time);
    delete_calendar(calendar);
}

TEST_F(Composition, HandsStackOnTheClockHandleAndOnlyTheClockCounts) {
    void* clock = create_clock();
    // A nonzero start shows that adding hands leaves the counter alone and that only the attach
    // moves it.
    AREA_ORDER = 4;
    ASSERT_EQ(add_clock_second(clock, "s.png", "#1", 1, 1), 0);
    ASSERT_EQ(add_clock_hour(clock, "h.png", "#2", 2, 2), 0);
    // A second hour hand is kept as a separate element rather than replacing the first.
    ASSERT_EQ(add_clock_hour(clock, "h2.png", "#3", 3, 3), 0);  // two hands of one name
    EXPECT_EQ(AREA_ORDER, 4);
    // A null image or a null colour fails with -1 and adds no hand: the XML below still holds only
    // the three earlier ones, in call order.
    EXPECT_EQ(add_clock_minute(clock, nullptr, "#4", 4, 4), -1);
    EXPECT_EQ(add_clock_minute(clock, "m.png", nullptr, 4, 4), -1);
    EXPECT_EQ(xml(clock),
              "<second image=\"s.png\" color=\"#1\" l=\"1\" width=\"1\"/>"
              "<hour image=\"h.png\" color=\"#2\" l=\"2\" width=\"2\"/>"
              "<hour image=\"h2.png\" color=\"#3\" l=\"3\" width=\"3\"/>");
    // Attaching the clock is the single step that moves AREA_ORDER, from 4 to 5.
    ASSERT_EQ(add_clock(program, clock, 0, 0, 1, 1, 0, "", "", "", "", "", "", ""), clock);
    EXPECT_EQ(AREA_ORDER, 5);
    delete_clock(clock);
}

// A null text stops a panel builder: the failure value, nothing attached,
// AREA_ORDER kept, and the attributes put before it left on the handle.
TEST_F(Composition, NullTextStopsTheTextAndTimePanelBuilders) {
    // Each entry gives a name, a call that is true when the builder failed as expected, and the
    // attribute trail expected on the handle. For clock bgImage the null is the last text, so
    // every earlier attribute appears, ending in an empty bgImage=; a null timeEquation stops
    // right after transparency. The count builder has no handle and fails with -1, so its expected
    // trail is empty.
    expect_null_text_failures({
        {"clock bgImage",
         [&](void* p) { return add_clock(program, p, 1, 2, 3, 4, 5, "a", "b", "c", "d", "e", "f", nullptr) == SL_FAILED_HANDLE; },
         "x=1;y=2;w=3;h=4;zOrder=9;transparency=5;timeEquation=a;positiveTE=b;adjustment=c;"
         "hourColor=d;minuteColor=e;secondColor=f;bgImage=;"},
        {"clock timeEquation",
         [&](void* p) { return add_clock(program, p, 1, 2, 3, 4, 5, nullptr, "b", "c", "d", "e", "f", "g") == SL_FAILED_HANDLE; },
         "x=1;y=2;w=3;h=4;zOrder=9;transparency=5;timeEquation=;"},
        {"time bgColor",
         [&](void* p) { return add_time(program, p, 1, 2, 3, 4, 5, nullptr, "b", "c", "d") == SL_FAILED_HANDLE; },
         "x=1;y=2;w=3;h=4;zOrder=9;transparency=5;bgColor=;"},
        {"calendar adjustment",
         [&](void* p) { return add_calendar(program, p, 1, 2, 3, 4, 5, "a", "b", "c", nullptr) == SL_FAILED_HANDLE; },
         "x=1;y=2;w=3;h=4;zOrder=9;transparency=5;bgColor=a;timeEquation=b;positiveTE=c;adjustment=;"},
        {"count convert",
         [&](void*) { return add_count(program, 1, 2, 3, 4, 5, "a", "b", "c", "d", "e", "f", "g", "h", 6, 7, 8, "i", nullptr) == -1; },
         ""},
        {"count bgColor",
         [&](void*) { return add_count(program, 1, 2, 3, 4, 5, nullptr, "b", "c", "d", "e", "f", "g", "h", 6, 7, 8, "i", "j") == -1; },
         ""},
    });
}

// A null text of a unit builder: -1 and the panel exactly as before.
TEST(TextUnits, NullTextLeavesThePanelUnchanged) {
    // One unit builder call with a single null text argument, run against a fresh text panel
    // handle.
    struct Case {
        const char* name;
        std::function<int(void*)> call;
    };
    // The nulls sit at different argument positions, first, middle and last, so a check on only
    // some arguments would let one of these cases succeed.
    const Case cases[] = {
        {"text content", [](void* p) { return add_text_unit_text(p, 1, 2, "f", 3, "a", "b", "c", "d", nullptr); }},
        {"text fontAlignment", [](void* p) { return add_text_unit_text(p, 1, 2, "f", 3, "a", nullptr, "c", "d", "e"); }},
        {"rich bgImagePath", [](void* p) { return add_rich_text_unit(p, 1, 2, nullptr, "b", "c"); }},
        {"time fontName", [](void* p) { return add_time_unit(p, "c", "#fff", nullptr, 1, 2, 3, "a"); }},
        {"calendar textContent", [](void* p) { return add_calendar_unit(p, "m", "c", "f", 1, 2, 3, "a", nullptr); }},
        {"dynamic file_path", [](void* p) { return add_dynamic_unit(p, 1, 2, 3, 4, nullptr, 0, "b", 5, "f", "c", "a", "h", "v", 6, 7, 8, "k", "s"); }},
        {"dynamic proxyService", [](void* p) { return add_dynamic_unit(p, 1, 2, 3, 4, "x.txt", 0, "b", 5, "f", "c", "a", "h", "v", 6, 7, 8, "k", nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* panel = create_text();
        // The panel is seeded with one image page so the unchanged state compared below is not
        // empty.
        ASSERT_EQ(add_text_unit_img(panel, 1, 1, 1, "a.png"), 0);
        const std::string before = xml(panel);
        // The failed call must return -1 and leave the panel's XML identical to the snapshot, not
        // even partly written.
        EXPECT_EQ(c.call(panel), -1);
        EXPECT_EQ(xml(panel), before);
        delete_text(panel);
    }
}

}  // namespace
