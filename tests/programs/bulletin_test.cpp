// Bulletins against the controller emulator: the bulletin file (attributes,
// order, escaping, keys, digest names), its placement on both upload routes
// (127.0.0.1 with the relay address at its default, 127.0.0.2 direct), the
// codes play_bulletin reports for each failing step, and the requests of
// create, delete and stop.
#include "admin/admin_fixture.h"

#include "programs/Build.h"
#include "programs/play_list.h"
#include "protocol/Clock.h"
#include "protocol/HttpClient.h"
#include "protocol/Tunables.h"
#include "protocol/md5.h"
#include "support/controller_watch.h"
#include "support/in_child.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace {

using sltest::Names;
using ptree = boost::property_tree::ptree;

// Reads the whole file as bytes, so it can be compared exactly with the copy placed on the
// controller; a path that cannot be opened yields an empty string.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own temporary folder and its own playlist, saves the relay address and
// starts BULLETIN_ORDER at zero. TearDown undoes this in reverse, so a test that changes
// g_sServiceIp or the counter does not affect the next test.
class Bulletin : public sltest::FrameTest {
protected:
    void SetUp() override {
        sltest::FrameTest::SetUp();
        // unique_path replaces each % with a random hex digit, so runs that happen at the same
        // time get different folders.
        dir = (boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("sl-bulletin-%%%%-%%%%"))
                  .string();
        boost::filesystem::create_directories(dir);
        list = create_playlist(1920, 1080, 3);
        savedRelay = g_sServiceIp;
        // BULLETIN_ORDER is a global counter, and the key and order checks below assume it starts
        // from zero.
        BULLETIN_ORDER = 0;
    }
    void TearDown() override {
        // Restored before the playlist is deleted, so the global is reset even if a route test
        // changed it.
        g_sServiceIp = savedRelay;
        delete_playlist(list);
        // The error_code overload keeps a failed removal from throwing inside TearDown.
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
        sltest::FrameTest::TearDown();
    }

    // One bulletin with the name and content given and plain other fields.
    int add(const char* name, const char* content, int x = 10) {
        // Only the name, content and x vary; the result is add_bulletin's code, which is 0 when
        // the bulletin is registered and -1 on failure in these tests.
        return add_bulletin(dir.c_str(), list, x, 20, 300, 40, name, 1, 255, 16, "Sans",
                            "#FF0000", "#000000", 2, 3, 5, "2024-01-01", "2024-12-31",
                            "08:00:00", "20:00:00", content, "bold");
    }

    // The registered bulletins: key -> local path.
    const std::map<std::string, std::string>& registered() const {
        // The map is ordered by key, so "bulletin1_..." comes before "bulletin2_..." and begin()
        // is the first bulletin added.
        return static_cast<play_list*>(list)->bulletins;
    }

    std::vector<std::string> files_in_dir() const {
        std::vector<std::string> out;
        // directory_iterator gives no set order, so the names are sorted before they are compared.
        for (auto& e : boost::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string dir;
    void* list = nullptr;
    std::string savedRelay;
};

// The key uses the counter after it is incremented (bulletin1_), while the order attribute holds
// its value before that ("0"). The file is named by the MD5 of its own bytes.
TEST_F(Bulletin, TheFileHoldsTheTwentyTwoAttributesInOrderUnderItsDigestName) {
    ASSERT_EQ(0, add_bulletin(dir.c_str(), list, -5, 0, 320, 48, "A&B <\"q\">", 3, 128, 24, "",
                              "#00FF00", "#111111", 7, 8, 9, "d1", "d2", "t1", "t2",
                              "Sale & more < today", "italic"));
    EXPECT_EQ(1, BULLETIN_ORDER);
    ASSERT_EQ(1u, registered().size());
    const std::string key = registered().begin()->first;
    const std::string path = registered().begin()->second;
    // The digest is taken from the bytes of the registered file, so both the key and the file name
    // must match what was actually written.
    const std::string md5 = FileGenerateMD5(path);
    EXPECT_EQ("bulletin1_" + md5, key);
    EXPECT_EQ(dir + "/" + md5 + ".xml", path);
    // Only the digest-named file remains; the file written under the timestamped name has been
    // renamed.
    EXPECT_EQ((std::vector<std::string>{md5 + ".xml"}), files_in_dir());  // no stamped file left

    const std::string text = read_all(path);
    // find returning 0 means the text starts with this declaration, immediately followed by the
    // bulletin element.
    EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<bulletin "));
    // The raw text must contain the escaped ampersand, while the parsed values below show the
    // original characters.
    EXPECT_NE(std::string::npos, text.find("&amp;")) << text;
    ptree doc;
    std::istringstream in(text);
    boost::property_tree::read_xml(in, doc);
    const ptree& attrs = doc.get_child("bulletin.<xmlattr>");
    std::vector<std::pair<std::string, std::string>> got;
    // property_tree keeps attributes in document order, so this comparison checks the order as
    // well as the values.
    for (const auto& a : attrs) got.emplace_back(a.first, a.second.data());
    // fontSizeType is always "point" because add_bulletin takes no argument for it; an empty
    // fontName is written as an empty attribute.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"xCoord", "-5"},          {"yCoord", "0"},        {"width", "320"},
        {"height", "48"},          {"order", "0"},         {"name", "A&B <\"q\">"},
        {"layoutMode", "3"},       {"transparency", "128"}, {"fontSize", "24"},
        {"fontSizeType", "point"}, {"fontName", ""},       {"fontColor", "#00FF00"},
        {"fontAttributes", "italic"}, {"bgColor", "#111111"}, {"stuntType", "7"},
        {"stuntSpeed", "8"},       {"stayTime", "9"},      {"startDate", "d1"},
        {"stopDate", "d2"},        {"startTime", "t1"},    {"stopTime", "t2"},
        {"content", "Sale & more < today"}};
    EXPECT_EQ(expected, got);
    // A size of 1 is the <xmlattr> node alone.
    EXPECT_EQ(1u, doc.get_child("bulletin").size());  // attributes only, no child element
}

// With the clock pinned, both calls get the same timestamped name. Their order attributes still
// differ ("0" and "1"), so their digests, keys and files differ and neither overwrites the other.
TEST_F(Bulletin, OrderNumbersRunOnAndIdenticalCallsInOneSecondBothSurvive) {
    // Pins the clock to one second; it is set back to nullptr right after, so later tests are not
    // held at that second.
    sl::set_calendar_clock([]() -> std::time_t { return 1700000000; });
    EXPECT_EQ(0, add("same", "same"));
    EXPECT_EQ(0, add("same", "same"));
    sl::set_calendar_clock(nullptr);
    EXPECT_EQ(2, BULLETIN_ORDER);
    ASSERT_EQ(2u, registered().size());
    auto it = registered().begin();
    // rfind(prefix, 0) == 0 checks that the key starts with prefix.
    EXPECT_EQ(0u, it->first.rfind("bulletin1_", 0));
    EXPECT_NE(std::string::npos, read_all(it->second).find("order=\"0\""));
    ++it;
    EXPECT_EQ(0u, it->first.rfind("bulletin2_", 0));
    EXPECT_NE(std::string::npos, read_all(it->second).find("order=\"1\""));
    EXPECT_EQ(2u, files_in_dir().size());
}

TEST_F(Bulletin, TheStampedNameIsCreatedNewAndNeverThroughALink) {
    sl::set_calendar_clock([]() -> std::time_t { return 1700000000; });
    // Builds the two names the writer tries first: b_<stamp>.xml and then b_<stamp>_1.xml.
    const std::string stem = dir + "/b_" + sl::compact_stamp(1700000000);
    const std::string stamped = stem + ".xml", next = stem + "_1.xml";
    // Outside the folder: a file under the stamped name's link, nothing
    // under the link of the name tried next.
    const std::string victim = dir + "-victim.txt", absent = dir + "-never-made.txt";
    { std::ofstream(victim) << "keep me"; }
    // With both names already taken by links, the writer must skip them rather than open either
    // one and write through the link.
    ASSERT_EQ(0, symlink(victim.c_str(), stamped.c_str()));
    ASSERT_EQ(0, symlink(absent.c_str(), next.c_str()));
    EXPECT_EQ(0, add("n", "the bulletin"));
    sl::set_calendar_clock(nullptr);
    EXPECT_EQ("keep me", read_all(victim));
    // The victim lies outside dir, so TearDown would not remove it.
    boost::filesystem::remove(victim);
    EXPECT_FALSE(boost::filesystem::exists(absent));
    EXPECT_TRUE(boost::filesystem::is_symlink(stamped));
    EXPECT_TRUE(boost::filesystem::is_symlink(next));
    // No _2 file is left behind: the name the writer used was renamed to the digest name.
    EXPECT_FALSE(boost::filesystem::exists(stem + "_2.xml"));
    ASSERT_EQ(1u, registered().size());
    const std::string path = registered().begin()->second;
    EXPECT_NE(std::string::npos, read_all(path).find("content=\"the bulletin\""));
    EXPECT_EQ(dir + "/" + FileGenerateMD5(path) + ".xml", path);
}

TEST_F(Bulletin, AFileThatCannotBeWrittenRegistersNothing) {
    // A folder that does not exist means the file cannot be created, so add_bulletin returns -1
    // and nothing is registered.
    const std::string missing = dir + "/no/such/folder";
    EXPECT_EQ(-1, add_bulletin(missing.c_str(), list, 1, 2, 3, 4, "n", 0, 0, 0, "f", "c", "b", 0,
                               0, 0, "", "", "", "", "x", ""));
    EXPECT_TRUE(registered().empty());
    // A null name (apart: with its check gone, the call would crash).
    EXPECT_EQ("", sltest::in_child([&] {
        EXPECT_EQ(-1, add_bulletin(dir.c_str(), list, 1, 2, 3, 4, nullptr, 0, 0, 0, "f", "c", "b", 0,
                                   0, 0, "", "", "", "", "x", ""));
        EXPECT_TRUE(registered().empty());
    }));
    // Neither failed call leaves a file in the folder.
    EXPECT_TRUE(files_in_dir().empty());
}

// Both routes: the relay route with an emulator on 127.0.0.1 and the relay
// address at its default, the direct route on 127.0.0.2.
TEST_F(Bulletin, PlayPlacesEveryBulletinOnBothRoutesAndStartsThem) {
    // The relay route depends on g_sServiceIp having its default value.
    ASSERT_EQ("127.0.0.1", g_sServiceIp);
    emu::Config cfg;
    cfg.address = "127.0.0.1";
    emu::Controller relayed(cfg);
    relayed.start();

    struct Route {
        const char* name;
        emu::Controller* ctl;
        bool relay;
    };
    for (const Route& route : {Route{"relay", &relayed, true}, Route{"direct", controller.get(), false}}) {
        SCOPED_TRACE(route.name);
        // Reset for each route, so both routes register bulletin1_ and bulletin2_ keys.
        BULLETIN_ORDER = 0;
        ASSERT_EQ(0, add("first", "hello"));
        ASSERT_EQ(0, add("second", "world"));
        // Clears earlier traffic, so only play_bulletin's requests are counted below.
        route.ctl->clear_log();
        const std::string ip = route.ctl->address();
        const auto port = static_cast<unsigned short>(route.ctl->port());
        EXPECT_EQ(0, play_bulletin(ip.c_str(), port, "mirel", "mirel", list));
        // play_bulletin sets BULLETIN_ORDER back to zero.
        EXPECT_EQ(0, BULLETIN_ORDER);

        for (const auto& b : registered()) {
            std::string placed;
            // Each bulletin must end up at /bulletins/<key>.xml with the same bytes as the local
            // file.
            ASSERT_TRUE(route.ctl->read_file("/bulletins/" + b.first + ".xml", placed)) << b.first;
            EXPECT_EQ(read_all(b.second), placed);
        }
        std::vector<std::string> moves, uploads;
        for (const auto& r : route.ctl->requests()) {
            if (r.function == "MoveFile") moves.push_back(sltest::input_of(r));
            if (r.path == "/upload") {
                uploads.push_back(r.header("X-Session-ID"));
                // On the relay route the Host header equals the controller's address; on the
                // direct route it does not.
                EXPECT_EQ(route.relay, r.header("Host") == ip) << r.header("Host");
            }
        }
        std::vector<std::string> expectedMoves, expectedUploads;
        for (const auto& b : registered()) {
            // Each move takes the uploaded key as its source and the bulletins path as its target,
            // in map order.
            expectedMoves.push_back(R"({"dst":"/bulletins/)" + b.first + R"(.xml","src":")" + b.first + "\"}");
            expectedUploads.push_back(b.first);
        }
        EXPECT_EQ(expectedMoves, moves);
        EXPECT_EQ(expectedUploads, uploads);
        const auto play = route.ctl->requests_for("Play");
        ASSERT_EQ(1u, play.size());
        EXPECT_EQ(R"({"playlist":"","type":"bulletin"})", sltest::input_of(play[0]));
        const auto switches = route.ctl->requests_for("EnableUploadDownload");
        // Two switches, one on and one off; the second must come before Play.
        ASSERT_EQ(2u, switches.size());
        EXPECT_LT(switches[1].seq, play[0].seq);

        // Played again: both are held already, so they are in place and
        // nothing is sent or moved again.
        route.ctl->clear_log();
        EXPECT_EQ(0, play_bulletin(ip.c_str(), port, "mirel", "mirel", list));
        // Bulletins already held are neither uploaded nor moved again, but Play is still sent.
        EXPECT_EQ(0u, route.ctl->count("MoveFile"));
        EXPECT_EQ(1u, route.ctl->count("Play"));
        // Cleared so the next route starts with no registered bulletins.
        static_cast<play_list*>(list)->bulletins.clear();
    }
    relayed.stop();
}

TEST_F(Bulletin, PlayReportsTheFirstFailureAndMovesNoFailedUpload) {
    ASSERT_EQ(0, add("first", "hello"));
    ASSERT_EQ(0, add("second", "world"));
    const std::string firstKey = registered().begin()->first;
    const std::string secondKey = std::next(registered().begin())->first;
    // A session handle for the _dwhand forms, reused across every case below.
    void* h = open_handle();

    // The first bulletin's upload is cut every time: it is not moved, the
    // second still is, "Play" follows, and the upload's failure is reported.
    emu::UploadFault cut;
    cut.kind = emu::UploadFault::Kind::Cut;
    cut.id = firstKey;
    // The cut applies only to uploads of the first key; the second bulletin uploads normally.
    controller->set_upload_fault(cut);
    controller->clear_log();
    sltest::ControllerWatch watch(*controller);
    const int code = play_bulletin_dwhand(h, kIp, port(), list);
    controller->clear_upload_fault();
    // A transport failure is reported as 1000 plus libcurl's code; CURLE_GOT_NOTHING means the
    // server sent no data at all.
    EXPECT_EQ(1000 + CURLE_GOT_NOTHING, code);
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
    EXPECT_EQ((std::vector<std::string>{R"({"dst":"/bulletins/)" + secondKey + R"(.xml","src":")" + secondKey + "\"}"}),
              inputs_of("MoveFile"));
    EXPECT_EQ(1u, controller->count("Play"));
    // Uploads are still switched on and then off, even though one upload failed.
    EXPECT_EQ(2u, controller->count("EnableUploadDownload"));

    // A refused switch-on: no upload, no switch-off, "Play" still sent; its
    // code is reported when "Play" succeeds, "Play"'s own when it fails.
    controller->script("EnableUploadDownload", emu::Script::error(32, "no").limit(1));
    controller->clear_log();
    watch.reset();
    EXPECT_EQ(32, play_bulletin_dwhand(h, kIp, port(), list));
    // After a refused switch-on there are no uploads and no switch-off, only Play.
    EXPECT_EQ((Names{"EnableUploadDownload", "Play"}), sent());
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));

    controller->script("EnableUploadDownload", emu::Script::error(32, "no").limit(1));
    controller->script("Play", emu::Script::error(35, "no").limit(1));
    // When both steps fail, Play's code (35) is reported instead of the switch-on's code (32).
    EXPECT_EQ(35, play_bulletin_dwhand(h, kIp, port(), list));
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));

    // A refused move is reported too, in both forms.
    controller->script("MoveFile", emu::Script::error(41, "no"));
    watch.reset();
    EXPECT_EQ(41, play_bulletin_dwhand(h, kIp, port(), list));
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
    watch.reset();
    EXPECT_EQ(41, play_bulletin(kIp, port(), "mirel", "mirel", list));
    EXPECT_TRUE(watch.clean());
    controller->clear_scripts();

    // A switch-off refused each time it is tried (one attempt: the first
    // pause would outlast the budget): "Play" still goes, and the refusal
    // is the result when "Play" succeeds.
    const long retry = sl::tunables().switch_off_retry_ms;
    sl::tunables().switch_off_retry_ms = 60000;
    // The two limited scripts are used in turn: the switch-on gets status 200 and the switch-off
    // gets refusal 61.
    controller->script("EnableUploadDownload", emu::Script::http_status(200).limit(1));
    controller->script("EnableUploadDownload", emu::Script::error(61, "busy").limit(1));
    controller->clear_log();
    EXPECT_EQ(61, play_bulletin_dwhand(h, kIp, port(), list));
    EXPECT_EQ(1u, controller->count("Play"));
    // Because the switch-off was refused, uploads stay on; they are turned off by hand so later
    // steps start from the normal state.
    EXPECT_TRUE(controller->uploads_enabled());
    controller->set_uploads_enabled(false);
    sl::tunables().switch_off_retry_ms = retry;

    // An empty playlist: the switch opens and closes, then "Play".
    void* empty = create_playlist(1, 1, 1);
    controller->clear_log();
    EXPECT_EQ(0, play_bulletin_dwhand(h, kIp, port(), empty));
    EXPECT_EQ((Names{"EnableUploadDownload", "EnableUploadDownload", "Play"}), sent());
    delete_playlist(empty);
}

TEST_F(Bulletin, AFailedLoginStillResetsTheOrder) {
    // A nonzero start value shows that the reset happens even though the login fails.
    BULLETIN_ORDER = 7;
    sltest::ControllerWatch watch(*controller);
    EXPECT_NE(0, play_bulletin(kIp, port(), "mirel", "wrong", list));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ(0, BULLETIN_ORDER);
    // Only the two login steps are sent; the wrong password stops the call before any bulletin
    // step.
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin"}), sent());
}

// create_bulletin writes BULLETIN_ORDER into "order" without advancing it. Both a large and a
// negative x are sent as text; the expected keys are listed in sorted order.
TEST_F(Bulletin, CreateDeleteAndStopSendTheirOneRequest) {
    BULLETIN_ORDER = 4;
    for (int x : {320, -1}) {
        controller->clear_log();
        EXPECT_EQ(0, create_bulletin(kIp, port(), "mirel", "mirel", x, 2, 3, 4, "n", 5, 6, 7, "f",
                                     "fc", "bg", 8, 9, 10, "sd", "ed", "st", "et", "text", "fa"));
        EXPECT_EQ((Names{"CreateBulletin"}), steps_of_one_shot());
        EXPECT_EQ((std::vector<std::string>{
                      R"({"bgColor":"bg","content":"text","fontAttributes":"fa","fontColor":"fc",)"
                      R"("fontName":"f","fontSize":"7","fontSizeType":"point","height":"4",)"
                      R"("layoutMode":"5","name":"n","order":"4","startDate":"sd","startTime":"st",)"
                      R"("stayTime":"10","stopDate":"ed","stopTime":"et","stuntSpeed":"9",)"
                      R"("stuntType":"8","transparency":"6","width":"3","xCoord":")" +
                      std::to_string(x) + R"(","yCoord":"2"})"}),
                  inputs_of("CreateBulletin"));
    }
    // Neither create call changed the counter.
    EXPECT_EQ(4, BULLETIN_ORDER);

    void* h = open_handle();
    controller->clear_log();
    // An empty key is still sent, as a single empty item.
    EXPECT_EQ(0, delete_bulletin(kIp, port(), "mirel", "mirel", ""));
    EXPECT_EQ((std::vector<std::string>{R"({"items":[""]})"}), inputs_of("DeleteBulletin"));
    controller->clear_log();
    EXPECT_EQ(0, delete_bulletin_dwhand(h, "bulletin1_x"));
    EXPECT_EQ((std::vector<std::string>{R"({"items":["bulletin1_x"]})"}), inputs_of("DeleteBulletin"));
    controller->clear_log();
    EXPECT_EQ(0, stop_play_bulletin_dwhand(h));
    // The handle form is checked with sent(); the one-shot form below is checked with
    // steps_of_one_shot().
    EXPECT_EQ((Names{"StopBulletin"}), sent());
    controller->clear_log();
    EXPECT_EQ(0, stop_play_bulletin(kIp, port(), "mirel", "mirel"));
    EXPECT_EQ((Names{"StopBulletin"}), steps_of_one_shot());
}

// A failure by exception inside the placement (the chunk buffer cannot be
// had): -1, uploads switched off again, no session left but the handle's.
TEST_F(Bulletin, AnExceptionInsideThePlacementLeavesUploadsOff) {
    ASSERT_EQ(0, add("first", "hello"));
    void* h = open_handle();
    for (bool handleForm : {false, true}) {
        SCOPED_TRACE(handleForm ? "handle" : "one-shot");
        controller->clear_log();
        sltest::ControllerWatch watch(*controller);
        // Makes the next chunk buffer request fail once; the check below that the count dropped to
        // zero confirms that this failure is what produced the -1.
        sl::tunables().upload_buffer_faults = 1;
        EXPECT_EQ(-1, handleForm ? play_bulletin_dwhand(h, kIp, port(), list)
                                 : play_bulletin(kIp, port(), "mirel", "mirel", list));
        EXPECT_EQ(0, sl::tunables().upload_buffer_faults) << "the upload failed by an exception";
        sl::tunables().upload_buffer_faults = 0;
        // The exception does not stop the cleanup: uploads are switched on and switched off again.
        EXPECT_EQ(2u, controller->count("EnableUploadDownload"));
        EXPECT_TRUE(watch.clean(handleForm ? sltest::Form::Handle : sltest::Form::OneShot));
    }
}

}  // namespace
