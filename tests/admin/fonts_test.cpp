// Fonts: the listing as text, installing the fonts of a list with their
// signing records, and deleting fonts, against the controller emulator.
#include <cstring>
#include <string>
#include <vector>

#include "admin/admin_fixture.h"
#include "admin/local_files.h"
#include "support/controller_watch.h"

namespace {

using sltest::Names;

class Fonts : public sltest::FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        // Each buffer starts filled with '#', so untouched() can later tell whether the library
        // wrote into it at all.
        std::memset(system_, '#', sizeof system_);
        std::memset(other_, '#', sizeof other_);
    }
    void TearDown() override {
        FrameTest::TearDown();
        // Restores the relay address, because TheRelayAddressTakesTheRelayRoute sets g_sServiceIp
        // to kIp and the next test must not inherit that route.
        g_sServiceIp = savedRelay_;
    }
    // Logs in with the right credentials and asks for both texts at once: the system fonts go into
    // system_ and the custom fonts into other_.
    int query() { return query_font(kIp, port(), "mirel", "mirel", system_, other_); }
    // Only the first byte is checked. Any written text, even an empty one, would have put a letter
    // or the terminator there in place of '#'.
    bool untouched(const char* buffer) const { return buffer[0] == '#'; }

    // Names of the requests that switch, place and install, in order.
    Names install_steps() const {
        // Keeps the order of sent() but drops every other request, such as the login steps and
        // FindFile, so expectations can match just the upload switch, the moves and the install.
        Names names;
        for (const auto& f : sent())
            if (f == "EnableUploadDownload" || f == "MoveFile" || f == "InstallFont") names.push_back(f);
        return names;
    }
    std::vector<emu::Json> moves() const {
        // Collects the JSON input of every MoveFile request, in the order sent, so tests can
        // compare sources, destinations and signing fields per move.
        std::vector<emu::Json> out;
        for (const auto& r : controller->requests_for("MoveFile")) out.push_back(r.input);
        return out;
    }

    char system_[SL_FONT_TEXT_CAPACITY];
    char other_[SL_FONT_TEXT_CAPACITY];
    sltest::LocalFiles local;
    // Captured when the fixture is built, before the test body can change the global.
    const std::string savedRelay_ = g_sServiceIp;
};

// ---- Listing ------------------------------------------------------------------

TEST_F(Fonts, ListingBecomesOneTextPerKind) {
    // Each group's key is lowercased and each object's key,value pairs are written between
    // brackets, each pair ending in ';'. Here "Serif" with {"p":"1","q":"Two"} becomes
    // serif[p,1;q,Two;], and the values keep their case.
    controller->set_output("QueryFont", emu::Json::parse(R"({
        "systemfont": [{"Serif": [{"p": "1", "q": "Two"}]}],
        "customfont": []})"));
    EXPECT_EQ(0, query());
    EXPECT_EQ((Names{"QueryFont"}), steps_of_one_shot());
    EXPECT_STREQ("systemfont:serif[p,1;q,Two;]", system_);
    // An empty custom array still gives its prefix with nothing after it.
    EXPECT_STREQ("customfont:", other_);

    // Two elements give two groups; a plain text gives empty brackets; an
    // item with two members gives each member's groups once, in order.
    controller->set_output("QueryFont", emu::Json::parse(R"({
        "systemfont": [{"Mono": [{"Name": "A"}, {"name": "B"}]}, {"fonts": ["plain"]}],
        "customfont": [{"First": [{"n": "1"}], "Second": [{"n": "2"}]}]})"));
    EXPECT_EQ(0, query());
    // The key "Name" is lowercased like group names are. The plain string "plain" carries no
    // pairs, so "fonts" gets empty brackets.
    EXPECT_STREQ("systemfont:mono[name,A;]mono[name,B;]fonts[]", system_);
    EXPECT_STREQ("customfont:first[n,1;]second[n,2;]", other_);
}

TEST_F(Fonts, AnIncompleteListingFillsWhatItHolds) {
    // Without "customfont": the system text only, and -1.
    controller->set_output("QueryFont", emu::Json::parse(R"({"systemfont": [{"S": [{"a": "b"}]}]})"));
    // The system text is written before the missing "customfont" is found. The result is -1 with
    // other_ left as it was.
    EXPECT_EQ(-1, query());
    EXPECT_STREQ("systemfont:s[a,b;]", system_);
    EXPECT_TRUE(untouched(other_));

    // Without "systemfont", without any output, or refused: nothing written.
    std::memset(system_, '#', sizeof system_);
    controller->set_output("QueryFont", emu::Json::parse(R"({"customfont": []})"));
    EXPECT_EQ(-1, query());
    // The raw reply names the function but carries no output object, which also gives -1.
    controller->script("QueryFont", emu::Script::raw(R"({"remotefunction":{"name":"QueryFont"}})").limit(1));
    EXPECT_EQ(-1, query());
    controller->script("QueryFont", emu::Script::error(91, "busy").limit(1));
    sltest::ControllerWatch watch(*controller);
    // A controller error code is passed through as is.
    EXPECT_EQ(91, query());
    EXPECT_TRUE(watch.clean());
    EXPECT_TRUE(untouched(system_));
    EXPECT_TRUE(untouched(other_));

    controller->clear_log();
    watch.reset();
    // With a wrong password the login error code comes back. The session is still closed with
    // UserLogout, and no QueryFont is ever sent.
    EXPECT_EQ(controller->config().login_error_code, query_font(kIp, port(), "mirel", "wrong", system_, other_));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin", "UserLogout"}), sent());
    EXPECT_TRUE(untouched(system_));
}

TEST_F(Fonts, ALongListingIsCutToTheCapacity) {
    emu::Json many = emu::Json::array();
    // Each entry gives a text such as font[name,Font number 0;], which is 25 characters and grows
    // to 28 for the larger numbers. That makes roughly 54000 characters for the 2000 entries, far
    // beyond what the text can hold.
    for (int i = 0; i < 2000; ++i) many.push_back(emu::Json{{"font", {{{"name", "Font number " + std::to_string(i)}}}}});
    controller->set_output("QueryFont", emu::Json{{"systemfont", many}, {"customfont", emu::Json::array()}});
    // Gives 64 extra '#' bytes past the capacity to catch any write beyond it.
    std::vector<char> big(SL_FONT_TEXT_CAPACITY + 64, '#');
    EXPECT_EQ(0, query_font(kIp, port(), "mirel", "mirel", big.data(), other_));
    // The text is cut to fill the capacity exactly: capacity - 1 characters plus the terminator.
    EXPECT_EQ(static_cast<size_t>(SL_FONT_TEXT_CAPACITY - 1), std::strlen(big.data()));
    for (size_t i = SL_FONT_TEXT_CAPACITY; i < big.size(); ++i) ASSERT_EQ('#', big[i]) << i;
}

// ---- Installing -----------------------------------------------------------------

TEST_F(Fonts, InstallPlacesEveryFontUnderItsFileNameAndInstallsThem) {
    // create_font returns an opaque list that is released with delete_create_font at the end of
    // the test.
    void* fonts = create_font();
    add_font(fonts, nullptr, local.write("b/Serif.ttf", "serif bytes").c_str(), "Serif", nullptr);
    add_font(fonts, nullptr, local.write("a/Mono.otf", "mono bytes").c_str(), "Mono", nullptr);
    // A host path written with backslashes keeps only its file name too.
    const std::string windowsStyle = local.write("C:\\fonts\\Sans.ttf", "sans bytes");
    add_font(fonts, nullptr, windowsStyle.c_str(), "Sans", nullptr);
    int least = -7, most = -7;

    // least and most start at -7 so the test can see that a successful install writes them.
    EXPECT_EQ(0, install_font(kIp, port(), "mirel", "mirel", fonts, nullptr, &least, &most));
    // Uploads are switched on once, there is one move per font, and they are switched off again
    // before the single InstallFont call.
    EXPECT_EQ((Names{"EnableUploadDownload", "MoveFile", "MoveFile", "MoveFile", "EnableUploadDownload", "InstallFont"}),
              install_steps());
    // The paths come out as Mono, Sans, Serif, not in the order the fonts were added. The
    // Windows-style path is reduced to Sans.ttf.
    EXPECT_EQ((std::vector<std::string>{R"({"items":["fonts/Mono.otf","fonts/Sans.ttf","fonts/Serif.ttf"]})"}),
              inputs_of("InstallFont"));
    // The move's source is the MD5 hex of the font's bytes, and its destination is fonts/ followed
    // by the file name.
    EXPECT_EQ(R"({"dst":"fonts/Mono.otf","src":")" + emu::md5_hex("mono bytes") + R"("})", inputs_of("MoveFile").at(0));
    std::string content;
    ASSERT_TRUE(controller->read_file("fonts/Sans.ttf", content));
    EXPECT_EQ("sans bytes", content);
    // These are the wait times from the InstallFont reply. Their parsing is shown failing further
    // down, when minwaittime is a string.
    EXPECT_EQ(1, least);
    EXPECT_EQ(5, most);

    delete_create_font(fonts);
}

// A font's name on the controller says nothing of its content: a font file
// of the same name and size that holds other bytes is replaced, with its
// signing record, and never taken as installed already.
TEST_F(Fonts, AStaleFontOfTheSameSizeIsReplaced) {
    char fp[] = "fp", sig[] = "sig", dg[] = "dg";
    TLSInfo record{0, 11, fp, sig, dg};
    void* fonts = create_font();
    void* records = create_font_tls();
    add_font(fonts, records, local.write("Serif.ttf", "serif bytes").c_str(), "Serif", &record);
    // "SERIF BYTES" has the same 11 bytes as "serif bytes", so size alone cannot tell the two
    // files apart.
    controller->put_file("fonts/Serif.ttf", "SERIF BYTES");  // same size, other bytes
    sltest::ControllerWatch watch(*controller);
    int least = -7, most = -7;
    EXPECT_EQ(0, install_font(kIp, port(), "mirel", "mirel", fonts, records, &least, &most));
    EXPECT_TRUE(watch.clean());
    std::string content;
    ASSERT_TRUE(controller->read_file("fonts/Serif.ttf", content));
    EXPECT_EQ("serif bytes", content);
    // The stale font is set aside, the new one moved in with its signing
    // record, and only then the stale one deleted.
    ASSERT_EQ(2u, moves().size());
    // The first move takes the stale file away from fonts/Serif.ttf with no signing fields. The
    // second brings the new file in with its record.
    EXPECT_EQ("fonts/Serif.ttf", moves()[0].value("src", ""));
    EXPECT_FALSE(moves()[0].contains("fingerprint"));
    EXPECT_EQ("fp", moves()[1].value("fingerprint", ""));
    EXPECT_EQ((Names{"EnableUploadDownload", "MoveFile", "MoveFile", "EnableUploadDownload", "InstallFont"}),
              install_steps());
    // The file that gets deleted is the place the stale font was moved to, not the font path
    // itself.
    EXPECT_EQ((std::vector<std::string>{moves()[0].value("dst", "")}),
              (std::vector<std::string>{controller->last("deleteFile").input["items"][0].get<std::string>()}));
    delete_create_font(fonts);
    delete_font_tls(records);
}

TEST_F(Fonts, EachFontCarriesItsOwnSigningRecord) {
    // Records are kept by font name in their own list, apart from the font list.
    char fp[] = "fp-b", sig[] = "sig-b", dg[] = "dg-b";
    TLSInfo recordB{0, 11, fp, sig, dg};
    char fp2[] = "fp-d", sig2[] = "sig-d", dg2[] = "dg-d";
    TLSInfo recordD{-3, 7, fp2, sig2, dg2};
    void* fonts = create_font();
    void* records = create_font_tls();
    add_font(fonts, records, local.write("a.ttf", "a").c_str(), "A", nullptr);     // no record
    // The record is given under name B here. The next add under B replaces both the file and the
    // record.
    add_font(fonts, records, local.write("b0.ttf", "b0").c_str(), "B", &recordD);
    add_font(fonts, records, local.write("b.ttf", "b").c_str(), "B", &recordB);     // replaces both
    // Without a record list the record is dropped, so font C is moved with no signing fields.
    add_font(fonts, nullptr, local.write("c.ttf", "c").c_str(), "C", &recordD);     // no list: none
    add_font(fonts, records, local.write("d.ttf", "d").c_str(), "D", &recordD);
    // Removed from the font list only: its record stays for a later add.
    delete_add_font(fonts, "D");
    add_font(fonts, nullptr, local.write("d2.ttf", "d2").c_str(), "D", nullptr);
    // Removing a name that is not in the list is ignored, and the install below still returns 0.
    delete_add_font(fonts, "absent");

    int least = -7, most = -7;
    EXPECT_EQ(0, install_font(kIp, port(), "mirel", "mirel", fonts, records, &least, &most));
    const auto m = moves();
    // There are four moves, for a, b, c and d2. The files b0 and d were replaced or removed and
    // are never uploaded.
    ASSERT_EQ(4u, m.size());
    EXPECT_EQ("fonts/a.ttf", m[0].value("dst", ""));
    EXPECT_FALSE(m[0].contains("fingerprint"));
    EXPECT_EQ("fonts/b.ttf", m[1].value("dst", ""));
    EXPECT_EQ("fp-b", m[1].value("fingerprint", ""));
    EXPECT_EQ("sig-b", m[1].value("signature", ""));
    EXPECT_EQ("dg-b", m[1].value("digest", ""));
    EXPECT_EQ("0", m[1].value("offset", ""));
    EXPECT_EQ("11", m[1].value("length", ""));
    EXPECT_FALSE(m[2].contains("fingerprint"));
    EXPECT_EQ("fonts/d2.ttf", m[3].value("dst", ""));
    EXPECT_EQ("fp-d", m[3].value("fingerprint", ""));
    EXPECT_EQ("-3", m[3].value("offset", ""));
    delete_create_font(fonts);
    delete_font_tls(records);
}

TEST_F(Fonts, TheFirstFailureEndsTheFontsAndSkipsTheInstall) {
    void* fonts = create_font();
    add_font(fonts, nullptr, local.write("1.ttf", "one").c_str(), "1", nullptr);
    // local.path names a file that was never written, so reading it fails.
    add_font(fonts, nullptr, local.path("missing.ttf").c_str(), "2", nullptr);  // cannot be read
    add_font(fonts, nullptr, local.write("3.ttf", "three").c_str(), "3", nullptr);
    int least = -7, most = -7;
    sltest::ControllerWatch watch(*controller);
    const int code = install_font(kIp, port(), "mirel", "mirel", fonts, nullptr, &least, &most);
    EXPECT_NE(0, code);
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ((Names{"EnableUploadDownload", "MoveFile", "EnableUploadDownload"}), install_steps());
    // There is one FindFile, for the first font. The unreadable second font fails before any
    // lookup, and the third is never reached.
    EXPECT_EQ(1u, controller->count("FindFile")) << "the third font is not tried";
    // On failure least and most are left as they were.
    EXPECT_EQ(-7, least);

    // A refused placement ends the work the same way, with its code.
    controller->clear_log();
    // Drops the unreadable font, so any failure now comes from the scripted refusal. The MoveFile
    // script has no limit, so every move is refused.
    delete_add_font(fonts, "2");
    controller->script("MoveFile", emu::Script::error(4444, "no room"));
    watch.reset();
    EXPECT_EQ(4444, install_font(kIp, port(), "mirel", "mirel", fonts, nullptr, &least, &most));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ(0u, controller->count("InstallFont"));
    // The unlimited MoveFile script must be removed, or later installs here would fail too.
    controller->clear_scripts();

    // A refused switch-on: nothing uploaded, uploads still switched off.
    controller->clear_log();
    controller->script("EnableUploadDownload", emu::Script::error(9, "locked").limit(1));
    watch.reset();
    EXPECT_EQ(9, install_font(kIp, port(), "mirel", "mirel", fonts, nullptr, &least, &most));
    EXPECT_TRUE(watch.clean());
    // The refused switch-on is followed by a switch-off call, with no moves between them.
    EXPECT_EQ((Names{"EnableUploadDownload", "EnableUploadDownload"}), install_steps());
    EXPECT_EQ(0u, controller->count("FindFile"));

    // A refused install, or wait times that are not numbers, leave the waits.
    controller->clear_log();
    controller->script("InstallFont", emu::Script::error(92, "bad font").limit(1));
    watch.reset();
    EXPECT_EQ(92, install_font(kIp, port(), "mirel", "mirel", fonts, nullptr, &least, &most));
    EXPECT_TRUE(watch.clean());
    controller->set_output("InstallFont", emu::Json{{"minwaittime", "1"}});
    // The install itself succeeds, but the wait time "1" is a string, not a number, so the result
    // is -1. least and most still hold -7 from the start.
    EXPECT_EQ(-1, install_font(kIp, port(), "mirel", "mirel", fonts, nullptr, &least, &most));
    EXPECT_EQ(-7, least);
    EXPECT_EQ(-7, most);
    delete_create_font(fonts);
}

TEST_F(Fonts, EmptyListsAndSharedFileNames) {
    void* fonts = create_font();
    int least = -7, most = -7;
    EXPECT_EQ(0, install_font(kIp, port(), "mirel", "mirel", fonts, nullptr, &least, &most));
    // An empty list still switches uploads on and off and calls InstallFont, with "items" as an
    // empty string rather than an empty array.
    EXPECT_EQ((Names{"EnableUploadDownload", "EnableUploadDownload", "InstallFont"}), install_steps());
    EXPECT_EQ((std::vector<std::string>{R"({"items":""})"}), inputs_of("InstallFont"));

    // Two fonts whose files share a name go to one controller path, listed twice.
    add_font(fonts, nullptr, local.write("x/same.ttf", "same").c_str(), "X", nullptr);
    // Both files go to fonts/same.ttf, so the second move lands on the path of the first.
    add_font(fonts, nullptr, local.write("y/same.ttf", "same").c_str(), "Y", nullptr);
    controller->clear_log();
    EXPECT_EQ(0, install_font(kIp, port(), "mirel", "mirel", fonts, nullptr, &least, &most));
    EXPECT_EQ((std::vector<std::string>{R"({"items":["fonts/same.ttf","fonts/same.ttf"]})"}),
              inputs_of("InstallFont"));
    delete_create_font(fonts);
    // Null handles are accepted by both delete functions.
    delete_create_font(nullptr);
    delete_font_tls(nullptr);
}

TEST_F(Fonts, TheRelayAddressTakesTheRelayRoute) {
    void* fonts = create_font();
    add_font(fonts, nullptr, local.write("r.ttf", "relay font").c_str(), "R", nullptr);
    // With the relay address set to the controller's own address, file chunks go through the
    // /upload path, and the Host header names kIp.
    g_sServiceIp = kIp;
    int least = -7, most = -7;
    EXPECT_EQ(0, install_font(kIp, port(), "mirel", "mirel", fonts, nullptr, &least, &most));
    bool chunk = false;
    for (const auto& r : controller->requests())
        if (r.path == "/upload") {
            chunk = true;
            EXPECT_EQ(kIp, r.header("Host"));
        }
    EXPECT_TRUE(chunk);
    EXPECT_EQ(1u, controller->count("InstallFont"));
    delete_create_font(fonts);
}

// ---- Deleting -------------------------------------------------------------------

TEST_F(Fonts, DeleteSendsTheNamesNotThePaths) {
    void* fonts = create_font();
    EXPECT_EQ(0, delete_font(kIp, port(), "mirel", "mirel", fonts));
    // These paths do not exist locally. Deleting sends only the font names and reads no files.
    add_font(fonts, nullptr, "/data/serif.ttf", "Serif", nullptr);
    add_font(fonts, nullptr, "/data/arial.ttf", "Arial", nullptr);
    EXPECT_EQ(0, delete_font(kIp, port(), "mirel", "mirel", fonts));
    // The empty list gives "" as the items. The names are sent as Arial before Serif, not in the
    // order they were added.
    EXPECT_EQ((std::vector<std::string>{R"({"items":""})", R"({"items":["Arial","Serif"]})"}),
              inputs_of("DeleteFont"));

    controller->clear_log();
    sltest::ControllerWatch watch(*controller);
    // A wrong password returns the login error code and still logs out, with no DeleteFont sent.
    EXPECT_EQ(controller->config().login_error_code, delete_font(kIp, port(), "mirel", "wrong", fonts));
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin", "UserLogout"}), sent());
    controller->script("DeleteFont", emu::Script::error(93, "in use"));
    // The refusal's code from DeleteFont is returned as is.
    EXPECT_EQ(93, delete_font(kIp, port(), "mirel", "mirel", fonts));
    EXPECT_TRUE(watch.clean());
    delete_create_font(fonts);
}

}  // namespace
