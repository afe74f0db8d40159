// The one upload-and-place helper against the emulator: the route it takes
// for a target address, the content it places, the file already held
// (9999 on both routes), the signing record on "MoveFile", an unreadable
// file, and the digest names of local files.
#include "protocol/Placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "protocol/upload_fixture.h"
#include "screenlink.h"
#include "support/controller_watch.h"

namespace {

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
    };
    for (const auto& c : cases) {
        g_sServiceIp = c.relay;
        EXPECT_EQ(c.relayed, sl::relay_route(c.target)) << c.relay << " / \"" << c.target << "\"";
    }
    g_sServiceIp = saved;
}

}  // namespace
