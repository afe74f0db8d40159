// Data panels (weather, sensor, database, dynamic area) and the dynamic
// unit: the written XML with its orders and spellings, the sensor's float
// texts under any host locale, stacking numbers and the failure rules.
#include "programs/build_fixture.h"
#include "programs/composition_fixture.h"

#include "programs/Composition.h"

#include <boost/filesystem.hpp>

#include <clocale>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

using namespace sltest;

namespace {

TEST_F(Composition, DataPanelsWriteTheirAttributesInFileOrder) {
    void* weather = create_weather();
    void* db = create_db();
    void* dynamic = create_dynamic();
    void* video = create_video();

    ASSERT_EQ(add_video(program, video, 0, 0, 1, 1, 0, 0, 0, "", ""), video);
    // The fifth to eighth numbers are transparency, stayTime, stuntType and stuntSpeed. The XML
    // writes 7 as stuntType and 8 as stuntSpeed with the three texts between them, and writes 6 as
    // stayTime only after stuntSpeed. The last number, 9, becomes alignPosition.
    ASSERT_EQ(add_weather(program, weather, 1, 2, 3, 4, 5, 6, 7, 8, "http://w/", "101010100",
                          "en", "Sans", "#fff", 20, 12, "Town", 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0,
                          9),
              weather);
    // A dynamic area between two counted panels takes no number of its own.
    ASSERT_EQ(add_dynamic_unit(dynamic, 1, 2, 3, 4, "/d/a.txt", 0, "#000", 16, "Sans", "#fff",
                               "bold", "left", "top", 50, 1, 0, "", ""),
              0);
    ASSERT_EQ(add_dynamic(program, dynamic, 3, 10, 20, 30, 40, "prog", 1, "60", 255), dynamic);
    // After the video and weather panels the counter stands at 2, the same value it had before
    // add_dynamic, so the dynamic area with id 3 used no stacking number.
    EXPECT_EQ(AREA_ORDER, 2);
    // add_sensor takes no handle and answers 0 on success. The ">" threshold mode comes out
    // escaped as &gt;, "T: %s" is written as literal content, and 0.1f and -2.5f come out through
    // float_text as "0.1" and "-2.5".
    ASSERT_EQ(add_sensor(program, 1, 2, 3, 4, 5, "Sans", 18, "bold", "#fff", "#f00", "#000",
                         "T: %s", 6, 7, 1, 2, 0.1f, -2.5f, ">", 30, "0x01", "seq", 60),
              0);
    ASSERT_EQ(add_db(program, db, 9, 8, 7, 6, 5), db);
    // The sensor took stacking number 2 and the database panel took 3, so the counter ends at 4.
    EXPECT_EQ(AREA_ORDER, 4);

    // Panels appear in the order they were added. The database panel has no child element because
    // its handle never got a unit. fontSizeType="point" is written on the weather, unit and sensor
    // elements although no argument supplies it.
    EXPECT_EQ(panels_xml(program),
              "<videopanel x=\"0\" y=\"0\" w=\"1\" h=\"1\" zOrder=\"0\" volumeMode=\"0\" "
              "videoType=\"0\" rotationMode=\"0\" clone=\"\" crop=\"\"/>"
              // stuntType and the three texts before stuntSpeed and stayTime;
              // "isDisplayWeath" spelled so; "fontSizeType" before "alignPosition"
              "<weatherpanel x=\"1\" y=\"2\" w=\"3\" h=\"4\" zOrder=\"1\" transparency=\"5\" "
              "stuntType=\"7\" weatherURIHead=\"http://w/\" cityID=\"101010100\" language=\"en\" "
              "stuntSpeed=\"8\" stayTime=\"6\" fontFamily=\"Sans\" foreGround=\"#fff\" "
              "fontSize=\"20\" smallFontSize=\"12\" modifyCityName=\"Town\" displayMode=\"1\" "
              "displayLines=\"2\" iconGrade=\"3\" tempUnit=\"0\" isDisplayCity=\"0\" "
              "isDisplayIcon=\"0\" isDisplayWeath=\"0\" isDisplayTemp=\"0\" isDisplayWind=\"0\" "
              "isDisplayAirIndex=\"0\" isDisplayPM=\"0\" fontSizeType=\"point\" "
              "alignPosition=\"9\"/>"
              // id fifth though it is the first argument; hyphenated alignments;
              // every unit attribute whatever the type, an empty keyList kept
              "<dynamic xCoord=\"10\" yCoord=\"20\" width=\"30\" height=\"40\" id=\"3\" "
              "relativeProgram=\"prog\" runMode=\"1\" updateFrequency=\"60\" transparency=\"255\">"
              "<unit type=\"1\" file_path=\"/d/a.txt\" gifFlag=\"0\" stuntType=\"2\" "
              "stuntSpeed=\"3\" stayTime=\"4\" bgColor=\"#000\" fontSize=\"16\" "
              "fontSizeType=\"point\" fontName=\"Sans\" fontColor=\"#fff\" fontAttributes=\"bold\" "
              "alignment-H=\"left\" alignment-V=\"top\" volume=\"50\" scaleMode=\"1\" "
              "rotationMode=\"0\" keyList=\"\" proxyService=\"\"/></dynamic>"
              "<sensorpanel x=\"1\" y=\"2\" w=\"3\" h=\"4\" zOrder=\"2\" transparency=\"5\" "
              "bgColor=\"#000\" fontColor=\"#fff\" fontName=\"Sans\" fontSize=\"18\" "
              "fontSizeType=\"point\" fontAttributes=\"bold\" contentX=\"6\" contentY=\"7\" "
              "content=\"T: %s\" threshValue=\"30\" threshMode=\"&gt;\" threshFontColor=\"#f00\" "
              "unitCoefficient=\"0.1\" correction=\"-2.5\" decimal=\"2\" sensorAddress=\"0x01\" "
              "sequence=\"seq\" unitType=\"1\" updateTime=\"60\"/>"
              "<databasepanel x=\"9\" y=\"8\" w=\"7\" h=\"6\" zOrder=\"3\" transparency=\"5\"/>");

    // Each create_ handle is released with its matching delete_ only after panels_xml has been
    // read.
    delete_weather(weather);
    delete_db(db);
    delete_dynamic(dynamic);
    delete_video(video);
}

TEST_F(Composition, NullTextStopsTheDataPanelBuilders) {
    // Each case passes nullptr for one text and expects the builder to fail: SL_FAILED_HANDLE for
    // the handle builders, -1 for add_sensor. The third text is the attribute state expected on
    // the handle. Attributes are written in XML order, not argument order, up to the null one,
    // which is left empty. So the cityID case stops before language, stuntSpeed and stayTime,
    // while the modifyCityName case reaches smallFontSize first. The sensor has no handle, so its
    // expected text is empty.
    expect_null_text_failures({
        {"weather cityID",
         [&](void* p) { return add_weather(program, p, 1, 2, 3, 4, 5, 6, 7, 8, "u", nullptr, "l", "f", "g", 9, 10, "m", 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 2) == SL_FAILED_HANDLE; },
         "x=1;y=2;w=3;h=4;zOrder=9;transparency=5;stuntType=7;weatherURIHead=u;cityID=;"},
        {"weather modifyCityName",
         [&](void* p) { return add_weather(program, p, 1, 2, 3, 4, 5, 6, 7, 8, "u", "c", "l", "f", "g", 9, 10, nullptr, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 2) == SL_FAILED_HANDLE; },
         "x=1;y=2;w=3;h=4;zOrder=9;transparency=5;stuntType=7;weatherURIHead=u;cityID=c;language=l;"
         "stuntSpeed=8;stayTime=6;fontFamily=f;foreGround=g;fontSize=9;smallFontSize=10;modifyCityName=;"},
        {"dynamic updateFrequency",
         [&](void* p) { return add_dynamic(program, p, 3, 1, 2, 3, 4, "r", 1, nullptr, 0) == SL_FAILED_HANDLE; },
         "xCoord=1;yCoord=2;width=3;height=4;id=3;relativeProgram=r;runMode=1;updateFrequency=;"},
        {"sensor sequence",
         [&](void*) { return add_sensor(program, 1, 2, 3, 4, 5, "f", 6, "a", "c", "t", "b", "x", 1, 2, 3, 4, 1.f, 0.f, "m", 5, "s", nullptr, 6) == -1; },
         ""},
    });
}

// float_text must agree with "%.7g". For example, 12345678 has decimal exponent 7, which is not
// below the precision of 7, so it switches to 1.234568e+07. 9999999 has exponent 6 and stays
// fixed. 0.0001 (exponent -4) stays fixed, while 0.00001 (exponent -5, below -4) turns into 1e-05.
TEST(FloatText, SevenSignificantDigitsAsPrintfGWrites) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.5f, "0.5"},          {0.1f, "0.1"},           {100.f, "100"},
        {0.00001f, "1e-05"},    {12345678.f, "1.234568e+07"},
        {12.345678f, "12.34568"}, {-2.5f, "-2.5"},       {0.f, "0"},
        {1e20f, "1e+20"},       {0.0001f, "0.0001"},     {999999.9f, "999999.9"},
        {9999999.f, "9999999"}, {-0.000123f, "-0.000123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sl::float_text(c.value), c.text);
        char printed[48];
        // Widening 0.1f gives 0.100000001..., yet seven significant digits still round it to
        // "0.1", which is the text float_text is expected to match.
        std::snprintf(printed, sizeof printed, "%.7g", static_cast<double>(c.value));
        EXPECT_EQ(sl::float_text(c.value), printed);
    }
}

// Sets LC_NUMERIC to a locale with a decimal comma for the test's length. A
// locale installed on the machine is used when there is one; otherwise one
// is made with localedef into a scratch folder that LOCPATH names, with an
// 8-bit character set: the numbers are what matters, and UTF-8's character
// map takes localedef several seconds of processor.
class DecimalCommaLocale {
public:
    // Tries installed locales first and builds one only when none of them gives a decimal comma.
    // If neither route works, the constructor leaves the previous locale in place, and the test
    // skips.
    DecimalCommaLocale() {
        // A null name only queries the locale. The result is copied into a string because later
        // setlocale calls may overwrite the buffer it points to.
        const char* previous = std::setlocale(LC_NUMERIC, nullptr);
        saved_ = previous ? previous : "C";
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
            // A locale that loads but still prints a point is passed over.
            if (std::setlocale(LC_NUMERIC, name) != nullptr && comma()) return;
        }
        // Each % in the pattern becomes a random hex digit, so concurrent runs get separate
        // scratch folders.
        made_ = boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("sl-locale-%%%%%%%%");
        boost::filesystem::create_directories(made_);
        const std::string command = "localedef -c -i de_DE -f ISO-8859-1 '" +
                                    (made_ / "de_DE.ISO-8859-1").string() + "' >/dev/null 2>&1";
        // localedef reports warnings with a non-zero status even when it
        // wrote the locale; whether the locale loads is what decides below.
        const int made = std::system(command.c_str());
        static_cast<void>(made);
        const char* oldPath = std::getenv("LOCPATH");
        if (oldPath) savedLocPath_ = oldPath;
        hadLocPath_ = oldPath != nullptr;
        // LOCPATH has to name the scratch folder before setlocale looks up "de_DE.ISO-8859-1",
        // which is the file name localedef wrote inside it.
        setenv("LOCPATH", made_.c_str(), 1);
        if (std::setlocale(LC_NUMERIC, "de_DE.ISO-8859-1") != nullptr && comma()) return;
        // Restoring the saved locale here keeps comma() false, so the test skips instead of
        // asserting under an unknown locale.
        std::setlocale(LC_NUMERIC, saved_.c_str());
    }
    ~DecimalCommaLocale() {
        // The numeric locale is restored first, before LOCPATH changes and the folder that may
        // back that locale is removed.
        std::setlocale(LC_NUMERIC, saved_.c_str());
        // made_ is non-empty only when the constructor reached localedef. LOCPATH is restored or
        // unset only in that case, because only then did the constructor change it.
        if (!made_.empty()) {
            if (hadLocPath_) {
                setenv("LOCPATH", savedLocPath_.c_str(), 1);
            } else {
                unsetenv("LOCPATH");
            }
            boost::system::error_code ec;
            // The error_code overload reports failure without throwing, which a destructor must
            // not do.
            boost::filesystem::remove_all(made_, ec);
        }
    }
    // Whether printf now writes a decimal comma.
    static bool comma() {
        char text[16];
        // "%.1f" of 0.5 prints "0,5" exactly when LC_NUMERIC uses a decimal comma.
        std::snprintf(text, sizeof text, "%.1f", 0.5);
        return std::string(text) == "0,5";
    }

private:
    std::string saved_;
    boost::filesystem::path made_;
    std::string savedLocPath_;
    // This flag tells an unset LOCPATH apart from one set to empty, so the destructor can undo the
    // change exactly.
    bool hadLocPath_ = false;
};

TEST_F(Composition, SensorFloatsKeepTheDecimalPointUnderADecimalCommaLocale) {
    DecimalCommaLocale locale;
    // comma() is checked after construction because the constructor may have restored the old
    // locale.
    if (!DecimalCommaLocale::comma()) GTEST_SKIP() << "no decimal-comma locale can be made here";
    ASSERT_EQ(add_sensor(program, 0, 0, 1, 1, 0, "f", 1, "", "", "", "", "", 0, 0, 0, 0, 0.5f,
                         -1234.5f, "", 0, "", "", 0),
              0);
    // The sensor's float attributes are read back from the composed program tree, not from a
    // printf call.
    const ptree& sensor = tree(program).get_child("program.sensorpanel");
    EXPECT_EQ(sensor.get<std::string>("<xmlattr>.unitCoefficient"), "0.5");
    EXPECT_EQ(sensor.get<std::string>("<xmlattr>.correction"), "-1234.5");
    // float_text itself, not only the sensor writer, keeps the point and the e-05 form under the
    // comma locale.
    EXPECT_EQ(sl::float_text(1e-5f), "1e-05");
}

// The panels as the builders compose them (attribute sets after units and
// hands, formats before the database unit's attributes) go through the
// program build: media placed under their content names, counted panels
// renumbered, the dynamic area left without a number.
TEST_F(Build, ComposedTextAndDataPanelsBuildIntoTheProgramFile) {
    // Each media file is placed under "/share/" as the MD5 of its content plus the file's
    // extension, as the later checks on face, hand, page and table show.
    const std::string face = media_file("face.png", "face");
    const std::string hand = media_file("hand.png", "hand");
    const std::string page = media_file("page.jpg", "page");
    const std::string table = media_file("table.bmp", "table");
    void* program = create_program("p", "#000");
    ASSERT_EQ(add_program_in_playlist(list.get(), program, 0, 10, "", "", "", "", 127), 0);

    void* clock = create_clock();
    ASSERT_EQ(add_clock_hour(clock, hand.c_str(), "#f00", 1, 1), 0);
    // The last argument, the face image, becomes the clock panel's bgImage.
    ASSERT_EQ(add_clock(program, clock, 0, 0, 8, 8, 0, "", "", "", "", "", "", face.c_str()), clock);
    void* dynamic = create_dynamic();
    // The dynamic unit points at the same page file as the rich-text unit, but its file_path must
    // come out unchanged after the build.
    ASSERT_EQ(add_dynamic_unit(dynamic, 0, 0, 0, 0, page.c_str(), 0, "", 1, "", "", "", "", "",
                               0, 0, 0, "", ""),
              0);
    ASSERT_EQ(add_dynamic(program, dynamic, 1, 0, 0, 8, 8, "", 0, "", 0), dynamic);
    void* rich = create_rich_text();
    ASSERT_EQ(add_rich_text_unit(rich, 1, 1, page.c_str(), "#000", "x"), 0);
    ASSERT_EQ(add_rich_text(program, rich, 0, 0, 8, 8, 0, 0, 0), rich);
    void* db = create_db();
    void* unit = create_db_unit();
    DBUnitInfo info;
    // Zeroing first leaves every number and reserved field at 0 and every pointer null before the
    // texts are set.
    std::memset(&info, 0, sizeof info);
    // Members of a packed record are assigned one by one: a pointer to one
    // may be misaligned.
    info.dbType = info.host = info.user = info.password = info.dbName = info.queryCommand = "";
    info.oddLinesBgColor = info.evenLinesBgColor = info.oddLinesFontColor = "";
    info.evenLinesFontColor = info.fontName = info.fontAttributes = info.alignment_H = "";
    info.alignment_V = info.tableLinear = info.tableLineColor = info.tableName = "";
    info.bgImage = table.c_str();
    SpecifyRowInfo row;
    // The row record's texts are all set, because a null text makes add_db_unit_specifyrow fail.
    std::memset(&row, 0, sizeof row);
    row.bgColor = row.fontName = row.fontColor = row.fontAttributes = row.alignment_H =
        row.alignment_V = "";
    ASSERT_EQ(add_db_unit_specifyrow(unit, &row), 0);
    ASSERT_EQ(add_db_unit(db, unit, &info), 0);
    ASSERT_EQ(add_db(program, db, 0, 0, 8, 8, 0), db);
    ASSERT_EQ(add_sensor(program, 0, 0, 1, 1, 0, "", 1, "", "", "", "", "", 0, 0, 0, 0, 1.5f,
                         0.f, "", 0, "", "", 0),
              0);

    // make() builds the playlist; built_program(0) reads back the first program of the result.
    make();
    const ptree built = built_program(0);
    EXPECT_EQ(attr(built.get_child("clockpanel"), "bgImage"), "/share/" + md5_of("face") + ".png");
    EXPECT_EQ(attr(built.get_child("clockpanel.hour"), "image"), "/share/" + md5_of("hand") + ".png");
    EXPECT_EQ(attr(built.get_child("richtextpanel.textUnit"), "bgImagePath"),
              "/share/" + md5_of("page") + ".jpg");
    EXPECT_EQ(attr(built.get_child("databasepanel.dbUnit"), "bgImage"),
              "/share/" + md5_of("table") + ".bmp");
    EXPECT_EQ(attr(built.get_child("databasepanel.dbUnit.specifyRow"), "fontSizeType"), "point");
    EXPECT_EQ(attr(built.get_child("dynamic"), "zOrder"), std::nullopt);
    EXPECT_EQ(attr(built.get_child("dynamic.unit"), "file_path"), page);
    // value_or("-") turns a missing zOrder into "-" instead of an empty optional, so a gap shows
    // up in the vector comparison.
    std::vector<std::string> z;
    for (const char* tag : {"clockpanel", "richtextpanel", "databasepanel", "sensorpanel"})
        z.push_back(attr(built.get_child(tag), "zOrder").value_or("-"));
    // Clock, rich text, database and sensor get 0 to 3 in the order they were added; the dynamic
    // area between them takes no number.
    EXPECT_EQ(z, (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(attr(built.get_child("sensorpanel"), "unitCoefficient"), "1.5");

    // The program handle itself is not deleted here.
    delete_clock(clock);
    delete_dynamic(dynamic);
    delete_rich_text(rich);
    delete_db(db);
    delete_db_unit(unit);
}

}  // namespace
