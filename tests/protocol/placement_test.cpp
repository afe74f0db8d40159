// The one upload-and-place helper against the emulator: the route it takes
// for a target address, the content it places, the file already held
// (9999 on both routes), the signing record on "MoveFile", an unreadable
// file, the digest names of local files, and the old copy of a destination
// kept until the new file is in place.
#include "protocol/Placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "protocol/Sleep.h"
#include "protocol/upload_fixture.h"
#include "screenlink.h"
#include "support/controller_watch.h"
#include "support/log_capture.h"

namespace {

using sltest::input_of;

struct Route {
    const char* name;
    bool relay;
};
const Route kRoutes[] = {{"relay", true}, {"direct", false}};

class Placement : public sltest::UploadTest {
protected:
    // Takes the route (the relay route is chosen by the exact text of the
    // relay address) and opens a session on it.
    void on_route(const Route& route, QZPostFunc& s) {
        g_sServiceIp = route.relay ? controller->address() : std::string("localhost");
        login(s);
    }
    // The stored files under a set-aside name.
    std::vector<std::string> asides() const {
        std::vector<std::string> out;
        for (const auto& name : controller->file_names())
            if (name.find("/aside-") != std::string::npos) out.push_back(name);
        return out;
    }
    // Places `local` (of `content`) at `remote` on a thread of its own, runs
    // `meanwhile` once a request held by `gate` has arrived, then lets it
    // go: the placement's code; what it logged goes to `logged`. False in
    // `held` when no request arrived at the gate.
    int place_while_held(QZPostFunc& s, const std::string& local, const std::string& remote,
                         const std::string& content, emu::Gate& gate, const std::function<void()>& meanwhile,
                         bool& held, std::string* logged = nullptr) {
        sltest::capture_log();
        auto placing = std::async(std::launch::async, [&] {
            return sl::upload_and_place(s, controller->address(), local, remote, emu::md5_hex(content));
        });
        held = sltest::arrivals(gate, 1, *controller).reached;
        if (held) meanwhile();
        gate.open();
        const int code = placing.get();
        const std::string printed = sltest::captured_log();
        if (logged != nullptr) *logged = printed;
        controller->clear_scripts();
        return code;
    }
    // The requests of the log that are upload chunks.
    std::vector<emu::LoggedRequest> chunks() const {
        std::vector<emu::LoggedRequest> out;
        for (const auto& r : controller->requests())
            if (r.path == "/upload") out.push_back(r);
        return out;
    }
};

TEST_F(Placement, PlacesTheFileOnEitherRouteAndAnswers9999OnceItIsHeld) {
    const std::string ip = controller->address();
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        QZPostFunc s;
        on_route(route, s);
        const std::string content = sltest::pattern(route.relay ? 1 : 2, 300000);
        const std::string local = write_file(std::string(route.name) + ".png", content);
        const std::string md5 = emu::md5_hex(content);
        const std::string remote = "share/" + md5 + ".png";
        controller->clear_log();

        ASSERT_EQ(0, sl::upload_and_place(s, ip, local, remote, md5));
        std::string placed;
        ASSERT_TRUE(controller->read_file(remote, placed));
        EXPECT_TRUE(placed == content);
        const auto sent = chunks();
        ASSERT_FALSE(sent.empty());
        for (const auto& c : sent) {
            EXPECT_EQ(md5, c.header("X-Session-ID"));
            // Only the relay route names the relay address as the host.
            EXPECT_EQ(route.relay, c.header("Host") == ip) << c.header("Host");
        }
        const emu::LoggedRequest move = controller->last("MoveFile");
        EXPECT_EQ((emu::Json{{"dst", remote}, {"src", md5}}), move.input);

        // Held under its digest name: in place, nothing sent or moved.
        controller->clear_log();
        const int again = sl::upload_and_place(s, ip, local, remote, md5);
        EXPECT_EQ(sl::kAlreadyHeld, again);
        EXPECT_TRUE(sl::in_place(again));
        EXPECT_TRUE(chunks().empty());
        EXPECT_EQ(0u, controller->count("MoveFile"));
        s.UserLogout();
    }
}

TEST_F(Placement, TheSigningRecordRidesOnTheMove) {
    QZPostFunc s;
    login(s);
    const std::string content = "firmware image";
    const std::string local = write_file("fw.bin", content);
    const std::string md5 = emu::md5_hex(content);
    char fingerprint[] = "fp", signature[] = "sig&<\"", digest[] = "dg";
    TLSInfo tls{-1, 4096, fingerprint, signature, digest};
    ASSERT_EQ(0, sl::upload_and_place(s, "127.0.0.9", local, "share/" + md5 + ".bin", md5, &tls));
    const emu::Json input = controller->last("MoveFile").input;
    EXPECT_EQ("-1", input.value("offset", ""));
    EXPECT_EQ("4096", input.value("length", ""));
    EXPECT_EQ("fp", input.value("fingerprint", ""));
    EXPECT_EQ("sig&<\"", input.value("signature", ""));
    EXPECT_EQ("dg", input.value("digest", ""));
}

TEST_F(Placement, AnUnreadableFileSendsNothingOnEitherRoute) {
    const std::string ip = controller->address();
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        QZPostFunc s;
        on_route(route, s);
        controller->clear_log();
        sltest::ControllerWatch watch(*controller);
        const int code = sl::upload_and_place(s, ip, path("absent.png"), "share/x.png", "x");
        EXPECT_FALSE(sl::in_place(code)) << code;
        EXPECT_EQ(0u, controller->request_count());
        EXPECT_TRUE(watch.clean(sltest::Form::Handle));
        s.UserLogout();
    }
}

TEST_F(Placement, OnlyANameMadeOfTheContentCountsAsHeld) {
    const struct {
        const char* remote;
        const char* id;
        bool byContent;
    } cases[] = {
        {"share/0123456789abcdef0123456789abcdef.png", "0123456789abcdef0123456789abcdef", true},
        {"/bulletins/bulletin2_0123.xml", "bulletin2_0123", true},
        {"programs/abc", "abc", true},
        {"share/serial_7.bin", "0123456789abcdef0123456789abcdef", false},
        {"fonts/Sans.ttf", "0123456789abcdef0123456789abcdef", false},
        {"share/abc.tar.gz", "abc", false},
        {"share/.png", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.byContent, sl::named_by_content(c.remote, c.id)) << c.remote;
}

// A destination not named by the content: the file is sent even when the
// controller holds that name with the same size, and what the name held is
// removed only once the new file is whole (a cut upload keeps it).
TEST_F(Placement, AnyOtherNameIsReplacedOnlyByAWholeFile) {
    const std::string ip = controller->address();
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        QZPostFunc s;
        on_route(route, s);
        const std::string content = sltest::pattern(route.relay ? 3 : 4, 5000);
        const std::string local = write_file(std::string("new-") + route.name + ".bin", content);
        const std::string md5 = emu::md5_hex(content);
        const std::string remote = std::string("share/serial_") + route.name + ".bin";
        const std::string old = sltest::pattern(9, 5000);  // same size, other bytes
        ASSERT_TRUE(controller->put_file(remote, old));

        emu::UploadFault cut;
        cut.kind = emu::UploadFault::Kind::Cut;
        cut.after_bytes = 1000;
        cut.times = 2;
        controller->set_upload_fault(cut);
        sltest::ControllerWatch watch(*controller);
        EXPECT_FALSE(sl::in_place(sl::upload_and_place(s, ip, local, remote, md5)));
        controller->clear_upload_fault();
        EXPECT_TRUE(watch.clean(sltest::Form::Handle));
        EXPECT_TRUE(watch.kept());
        std::string held;
        ASSERT_TRUE(controller->read_file(remote, held));
        EXPECT_TRUE(held == old);

        watch.reset();
        EXPECT_EQ(0, sl::upload_and_place(s, ip, local, remote, md5));
        EXPECT_TRUE(watch.clean(sltest::Form::Handle));
        ASSERT_TRUE(controller->read_file(remote, held));
        EXPECT_TRUE(held == content);
        // Held now with that very content: still sent again, never 9999.
        controller->clear_log();
        EXPECT_EQ(0, sl::upload_and_place(s, ip, local, remote, md5));
        EXPECT_FALSE(chunks().empty());
        s.UserLogout();
    }
}

TEST_F(Placement, DigestNamesComeFromTheFileNameAndReadableFilesOnly) {
    const std::string content = "logo bytes";
    write_file("logo.PNG", content);
    write_file("noext", content);
    boost::filesystem::create_directories(path("pics.old"));
    write_file("pics.old/logo", content);
    boost::filesystem::create_directories(path("folder.png"));

    const auto named = sl::digest_name(path("logo.PNG"));
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(emu::md5_hex(content), named->md5);
    EXPECT_EQ(".PNG", named->extension);  // letter case kept
    EXPECT_EQ(emu::md5_hex(content) + ".PNG", named->file());

    // No "." in the file name (even under a folder that has one), no file,
    // a folder, a device (through a link) or a FIFO: no name. The FIFO has no
    // writer, so reading it would wait for ever: the name is asked on a
    // thread, and a writer that comes and goes at once ends such a read.
    ASSERT_EQ(0, ::symlink("/dev/null", path("null.png").c_str()));
    ASSERT_EQ(0, ::mkfifo(path("pipe.png").c_str(), 0600));
    for (const char* refused : {"noext", "pics.old/logo", "absent.png", "folder.png", "null.png", "pipe.png"}) {
        auto named = std::async(std::launch::async, [&] { return sl::digest_name(path(refused)); });
        if (named.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << refused << ": still reading after 5 s";
            const int writer = ::open(path(refused).c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_FALSE(named.get().has_value()) << refused;
    }
}

// The relay route is taken for the relay's own address only, compared as
// whole texts: an address that starts or ends like it is another host.
TEST(RelayRoute, OnlyTheRelaysExactAddress) {
    const std::string saved = g_sServiceIp;
    const struct {
        const char* relay;
        const char* target;
        bool relayed;
    } cases[] = {
        {"203.0.113.1", "203.0.113.1", true},
        {"203.0.113.1", "203.0.113.12", false},
        {"203.0.113.1", "203.0.113.1 ", false},
        {"203.0.113.12", "203.0.113.1", false},
        {"203.0.113.1", "3.0.113.1", false},
        {"203.0.113.1", "", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "localhost", false},
        // An IPv6 address is one with or without its brackets; brackets
        // make no other address of anything else.
        {"::1", "::1", true},
        {"::1", "[::1]", true},
        {"[::1]", "::1", true},
        {"::1", "::2", false},
        {"::1", "[::1]:80", false},
        {"127.0.0.1", "[127.0.0.1]", false},
    };
    for (const auto& c : cases) {
        g_sServiceIp = c.relay;
        EXPECT_EQ(c.relayed, sl::relay_route(c.target)) << c.relay << " / \"" << c.target << "\"";
    }
    g_sServiceIp = saved;
}

// The old copy of a destination stays on the controller until the new file
// is in place: set aside with "MoveFile", the new file moved in, and only
// then the set-aside copy deleted. When the move in fails, the old copy goes
// back under its name; when that fails too, it stays under its set-aside
// name and is never deleted. All at a cap of one session, which the
// session under test takes: a refused move in a sound session needs no
// second login.
TEST_F(Placement, TheOldCopyStaysUntilTheNewFileIsInPlace) {
    const std::string ip = controller->address();
    struct Case {
        const char* what;
        bool relay;
        std::function<void(emu::Controller&, std::int64_t size)> fault;
        int code;
        bool putBack;  // the old copy is back under its name
    };
    const auto moveRefused = [](emu::Controller& c, std::int64_t) {
        c.script("MoveFile", emu::Script::http_status(200).limit(1));  // the set-aside
        c.script("MoveFile", emu::Script::error(4100, "disk full").limit(2));
    };
    const std::vector<Case> cases{
        {"the move in refused, direct", false, moveRefused, 4100, true},
        {"the move in refused, relay", true, moveRefused, 4100, true},
        {"the put-back refused too", false,
         [moveRefused](emu::Controller& c, std::int64_t size) {
             moveRefused(c, size);
             c.script("MoveFile", emu::Script::error(4200, "busy").limit(2));
         },
         4100, false},
    };
    const std::string old = sltest::pattern(7, 3000);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QZPostFunc s;
        on_route({c.what, c.relay}, s);
        controller->set_session_cap(1);
        const std::string content = sltest::pattern(20 + n, 5000);
        const std::string local = write_file("new-" + std::to_string(n) + ".bin", content);
        const std::string md5 = emu::md5_hex(content);
        const std::string remote = "share/serial_" + std::to_string(n++) + ".bin";
        ASSERT_TRUE(controller->put_file(remote, old));
        controller->clear_log();
        c.fault(*controller, static_cast<std::int64_t>(content.size()));
        sltest::ControllerWatch watch(*controller);

        sltest::capture_log();
        EXPECT_EQ(c.code, sl::upload_and_place(s, ip, local, remote, md5));
        const std::string logged = sltest::captured_log();
        controller->clear_scripts();
        EXPECT_EQ(0u, controller->count("UserLogin")) << "the session was sound";
        // Nothing stored is deleted before the new file is in place; a move
        // in that was refused drops the temporary file (its upload id).
        for (const auto& r : controller->requests_for("deleteFile"))
            EXPECT_EQ(emu::Json::array({md5}), r.input["items"]) << "nothing stored is deleted";
        std::string held;
        if (c.putBack) {
            EXPECT_TRUE(watch.kept());
            EXPECT_TRUE(watch.clean(sltest::Form::Handle));
            ASSERT_TRUE(controller->read_file(remote, held));
            EXPECT_TRUE(held == old);
            EXPECT_TRUE(asides().empty());
        } else {
            const auto kept = asides();
            ASSERT_EQ(1u, kept.size());
            ASSERT_TRUE(controller->read_file(kept[0], held));
            EXPECT_TRUE(held == old);
            EXPECT_NE(std::string::npos, logged.find("stays on the controller as " + kept[0])) << logged;
            controller->delete_file(kept[0]);
            ASSERT_TRUE(controller->put_file(remote, old));
        }

        // Once the controller takes the move, the new file is placed and
        // only then the old copy deleted.
        controller->clear_log();
        watch.reset();
        EXPECT_EQ(0, sl::upload_and_place(s, ip, local, remote, md5));
        EXPECT_TRUE(watch.clean(sltest::Form::Handle));
        ASSERT_TRUE(controller->read_file(remote, held));
        EXPECT_TRUE(held == content);
        EXPECT_TRUE(asides().empty());
        std::vector<std::string> moves;
        for (const auto& r : controller->requests())
            if (r.function == "MoveFile" || r.function == "deleteFile") moves.push_back(r.function + " " + input_of(r));
        ASSERT_EQ(3u, moves.size());
        const std::string aside = controller->requests_for("MoveFile")[0].input.value("dst", "");
        EXPECT_EQ(0u, aside.rfind("share/aside-", 0)) << aside;
        EXPECT_EQ(".serial_" + std::to_string(n - 1) + ".bin", aside.substr(aside.find('.', 12)));
        const emu::Json setAside{{"dst", aside}, {"src", remote}}, moveIn{{"dst", remote}, {"src", md5}},
            drop{{"items", emu::Json::array({aside})}};
        EXPECT_EQ("MoveFile " + setAside.dump(), moves[0]);
        EXPECT_EQ("MoveFile " + moveIn.dump(), moves[1]);
        EXPECT_EQ("deleteFile " + drop.dump(), moves[2]);
        controller->set_session_cap(0);
        s.UserLogout();
    }
}

// Two set-asides never share a name: each takes one of its own.
TEST_F(Placement, EachReplacementSetsAsideUnderANameOfItsOwn) {
    QZPostFunc s;
    login(s);
    const std::string remote = "fonts/Sans.ttf";
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(controller->put_file(remote, "old font " + std::to_string(i)));
        const std::string content = "new font " + std::to_string(i);
        const std::string local = write_file("Sans" + std::to_string(i) + ".ttf", content);
        controller->clear_log();
        ASSERT_EQ(0, sl::upload_and_place(s, "127.0.0.9", local, remote, emu::md5_hex(content)));
        names.insert(controller->requests_for("MoveFile")[0].input.value("dst", ""));
    }
    EXPECT_EQ(3u, names.size());
    for (const auto& name : names) EXPECT_EQ(0u, name.rfind("fonts/aside-", 0)) << name;
    s.UserLogout();
}

// A "MoveFile" whose reply is lost may have gone through: before it is sent
// again, and before a failure is returned, the controller is asked where
// the file is. A set-aside that went through is never sent twice, and one
// that went through after all is put back under its name.
TEST_F(Placement, AMoveWhoseReplyIsLostIsLookedForBeforeAnythingElse) {
    const std::string ip = controller->address();
    struct Case {
        const char* what;
        std::vector<emu::Script> moves;  // the scripts met by the moves, in order
        int code;
        bool placed;  // the new file under its name (else the old copy)
    };
    const std::vector<Case> cases{
        {"the set-aside went through, its reply lost", {emu::Script::http_status(502).limit(1)}, 0, true},
        {"the set-aside refused, then through with its reply lost",
         {emu::Script::error(4100, "busy").limit(1), emu::Script::http_status(502).limit(1)}, SL_HTTP_REFUSED,
         false},
    };
    const std::string old = sltest::pattern(9, 2000);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QZPostFunc s;
        login(s);
        const std::string content = sltest::pattern(40 + n, 3000);
        const std::string local = write_file("lost-" + std::to_string(n) + ".bin", content);
        const std::string remote = "share/lost_" + std::to_string(n++) + ".bin";
        ASSERT_TRUE(controller->put_file(remote, old));
        for (const emu::Script& m : c.moves) controller->script("MoveFile", m);

        sltest::capture_log();
        EXPECT_EQ(c.code, sl::upload_and_place(s, ip, local, remote, emu::md5_hex(content)));
        sltest::captured_log();
        controller->clear_scripts();
        std::string held;
        ASSERT_TRUE(controller->read_file(remote, held));
        EXPECT_TRUE(held == (c.placed ? content : old));
        EXPECT_TRUE(asides().empty());
        s.UserLogout();
    }
}

// A set-aside whose reply is lost, and the look-up that follows fails too:
// nothing tells where the old copy is, so the move is not sent again blind
// (were it through, it would move whatever came to the destination meanwhile
// over the old copy); the look-up after it finds the old copy set aside and
// puts it back.
TEST_F(Placement, AMoveIsNotSentAgainWhenTheLookUpAfterItFails) {
    QZPostFunc s;
    login(s);
    const std::string content = sltest::pattern(90, 3000);
    const std::string old = sltest::pattern(91, 2000);
    const std::string local = write_file("blind.bin", content);
    const std::string remote = "share/blind.bin";
    ASSERT_TRUE(controller->put_file(remote, old));
    auto gate = std::make_shared<emu::Gate>();
    controller->script("MoveFile", emu::Script::http_status(502).hold(gate).limit(1));  // the set-aside
    controller->clear_log();

    bool held = false;
    const int code = place_while_held(s, local, remote, content, *gate, [&] {
        controller->script("FindFile", emu::Script::http_status(502).limit(1));
    }, held);
    ASSERT_TRUE(held);
    EXPECT_NE(0, code);
    std::vector<std::string> moves;
    for (const auto& r : controller->requests_for("MoveFile")) moves.push_back(input_of(r));
    ASSERT_EQ(2u, moves.size()) << "the set-aside and the put-back only";
    const std::string aside = controller->requests_for("MoveFile")[0].input.value("dst", "");
    EXPECT_EQ((emu::Json{{"dst", remote}, {"src", aside}}).dump(), moves[1]);
    std::string there;
    ASSERT_TRUE(controller->read_file(remote, there));
    EXPECT_TRUE(there == old);
    EXPECT_TRUE(asides().empty());
    s.UserLogout();
}

// A file that came to the destination meanwhile and was set aside goes back
// when the new file cannot go in; the put-back's reply is lost, and the
// look-up finds it back in place by its own size: it is not sent again.
TEST_F(Placement, AFileThatCameMeanwhileIsPutBackOnceWhenItsReplyIsLost) {
    QZPostFunc s;
    login(s);
    const std::string content = sltest::pattern(92, 3000);
    const std::string come = sltest::pattern(93, 1000);
    const std::string local = write_file("back.bin", content);
    const std::string remote = "share/back.bin";
    auto gate = std::make_shared<emu::Gate>();
    controller->script("MoveFile", emu::Script::error(4100, "busy").hold(gate).limit(1));  // the move in
    controller->script("MoveFile", emu::Script::http_status(200).limit(1));              // the set-aside
    controller->script("MoveFile", emu::Script::error(4100, "busy").limit(1));           // the move in again
    controller->script("MoveFile", emu::Script::http_status(502).limit(1));              // the put-back
    controller->clear_log();

    bool held = false;
    std::string logged;
    const int code = place_while_held(s, local, remote, content, *gate,
                                      [&] { EXPECT_TRUE(controller->put_file(remote, come)); }, held, &logged);
    ASSERT_TRUE(held);
    EXPECT_EQ(4100, code);
    std::string there;
    ASSERT_TRUE(controller->read_file(remote, there));
    EXPECT_TRUE(there == come);
    EXPECT_TRUE(asides().empty());
    EXPECT_EQ(std::string::npos, logged.find("could not be put back")) << logged;
    EXPECT_EQ(4u, controller->count("MoveFile"));
    s.UserLogout();
}

// An exception while the new file is moved in (here: the re-login after a
// controller restart finds no transport and its pause fails) still puts
// the old copy back under its name before it passes on.
struct PauseFailed {};
void failing_pause(std::chrono::milliseconds) { throw PauseFailed(); }

TEST_F(Placement, AnExceptionWhileTheNewFileGoesInPutsTheOldCopyBack) {
    const std::string ip = controller->address();
    QZPostFunc s;
    login(s);
    const std::string content = sltest::pattern(94, 3000);
    const std::string old = sltest::pattern(95, 2000);
    const std::string local = write_file("thrown.bin", content);
    const std::string remote = "share/thrown.bin";
    ASSERT_TRUE(controller->put_file(remote, old));
    auto gate = std::make_shared<emu::Gate>();
    controller->script("MoveFile", emu::Script::http_status(200).limit(1));  // the set-aside
    controller->script("MoveFile", emu::Script::error(controller->config().session_error_code, "no session")
                                       .hold(gate).limit(1));               // the move in
    sltest::capture_log();
    // While the move in waits for its answer: the controller restarts (it
    // forgets the session), and the next transport cannot be had.
    std::thread restart([&] {
        if (sltest::arrivals(*gate, 1, *controller)) {
            sl::tunables().curl_handle_faults = 1;
            sl::set_sleep_hook(failing_pause);
            controller->restart();
        }
        gate->open();
    });
    bool thrown = false;
    try {
        sl::upload_and_place(s, ip, local, remote, emu::md5_hex(content));
    } catch (const PauseFailed&) {
        thrown = true;
    }
    restart.join();
    sl::set_sleep_hook(nullptr);
    sltest::captured_log();
    controller->clear_scripts();
    EXPECT_TRUE(thrown);
    EXPECT_EQ(0, sl::tunables().curl_handle_faults) << "the re-login's transport failed";
    std::string there;
    ASSERT_TRUE(controller->read_file(remote, there));
    EXPECT_TRUE(there == old);
    EXPECT_TRUE(asides().empty());
}

// A file that comes to the destination while the new one is moved in (the
// move refused meanwhile) is never lost: with an old copy set aside already
// it stays where it is, and so does the old copy, under its set-aside name;
// without one it is set aside in turn, and the new file goes in only then.
TEST_F(Placement, AFileThatComesToTheDestinationMeanwhileIsNeverLost) {
    struct Case {
        const char* what;
        bool oldCopy;          // the destination held a file before
        std::size_t comeSize;  // the size of the file that comes (the new file's: 3000)
        int code;
    };
    const Case cases[] = {
        {"an old copy set aside already", true, 1000, 4100},
        {"nothing there before, a file of the new one's size comes", false, 3000, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QZPostFunc s;
        login(s);
        const std::string content = sltest::pattern(60 + n, 3000);
        const std::string come = sltest::pattern(70 + n, c.comeSize);
        const std::string old = sltest::pattern(80 + n, 2000);
        const std::string local = write_file("meanwhile-" + std::to_string(n) + ".bin", content);
        const std::string remote = "share/meanwhile_" + std::to_string(n++) + ".bin";
        if (c.oldCopy) {
            ASSERT_TRUE(controller->put_file(remote, old));
            controller->script("MoveFile", emu::Script::http_status(200).limit(1));  // the set-aside
        }
        auto gate = std::make_shared<emu::Gate>();
        controller->script("MoveFile", emu::Script::error(4100, "busy").hold(gate).limit(1));  // the move in

        bool held = false;
        std::string logged;
        const int code = place_while_held(s, local, remote, content, *gate,
                                          [&] { EXPECT_TRUE(controller->put_file(remote, come)); }, held, &logged);
        ASSERT_TRUE(held);
        EXPECT_EQ(c.code, code);
        std::string there;
        ASSERT_TRUE(controller->read_file(remote, there));
        const auto kept = asides();
        if (c.oldCopy) {
            EXPECT_TRUE(there == come) << "the file that came is where it came";
            ASSERT_EQ(1u, kept.size());
            std::string aside;
            ASSERT_TRUE(controller->read_file(kept[0], aside));
            EXPECT_TRUE(aside == old);
            EXPECT_NE(std::string::npos, logged.find("holds a file again")) << logged;
            controller->delete_file(kept[0]);
        } else {
            EXPECT_TRUE(there == content) << "placed, not taken for the file that came";
            EXPECT_TRUE(kept.empty());
        }
        s.UserLogout();
    }
}

}  // namespace
