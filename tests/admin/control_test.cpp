// Control operations: restarts, locks, APN settings and the serial command
// pass-through, in one-shot and handle form, against the controller emulator.
#include <cstring>
#include <functional>

#include "admin/admin_fixture.h"
#include "support/in_child.h"

namespace {

using sltest::Names;

// Adds nothing to FrameTest; it only groups these tests under their own name.
class Control : public sltest::FrameTest {};

// Each operation's one request, as both forms send it.
struct Case {
    const char* name;
    std::function<int(const char* ip, unsigned short port)> one_shot;
    std::function<int(void* handle)> handle_form;
    const char* function;
    const char* input;  // compact JSON, "<none>" without input
};

// The lambdas take ip and port because the emulator's port is only known at run time. Lock
// statuses 1, 2 and -1 go out as strings; "Main ü" must go out unescaped; and in set_apn's input
// ppp_password comes before ppp_username although the call passes the username first, because the
// input is compared in wire order.
std::vector<Case> cases() {
    return {
        {"restart_boot", [](const char* ip, unsigned short p) { return restart_boot(ip, p, "mirel", "mirel"); },
         [](void* h) { return restart_boot_dwhand(h); }, "ReBoot", "<none>"},
        {"restart_app", [](const char* ip, unsigned short p) { return restart_app(ip, p, "mirel", "mirel"); },
         [](void* h) { return restart_app_dwhand(h); }, "RestartApp", "<none>"},
        {"lock_screen 1", [](const char* ip, unsigned short p) { return lock_screen(ip, p, "mirel", "mirel", 1); },
         [](void* h) { return lock_screen_dwhand(h, 1); }, "LockScreen", R"({"screenlockedstatus":"1"})"},
        {"lock_screen 2", [](const char* ip, unsigned short p) { return lock_screen(ip, p, "mirel", "mirel", 2); },
         [](void* h) { return lock_screen_dwhand(h, 2); }, "LockScreen", R"({"screenlockedstatus":"2"})"},
        {"lock_screen -1", [](const char* ip, unsigned short p) { return lock_screen(ip, p, "mirel", "mirel", -1); },
         [](void* h) { return lock_screen_dwhand(h, -1); }, "LockScreen", R"({"screenlockedstatus":"-1"})"},
        {"lock_program", [](const char* ip, unsigned short p) { return lock_program(ip, p, "mirel", "mirel", 1, "Main ü"); },
         [](void* h) { return lock_program_dwhand(h, 1, "Main ü"); }, "LockProgram",
         R"({"programlockedname":"Main ü","programlockedstatus":"1"})"},
        {"lock_program -1", [](const char* ip, unsigned short p) { return lock_program(ip, p, "mirel", "mirel", -1, ""); },
         [](void* h) { return lock_program_dwhand(h, -1, ""); }, "LockProgram",
         R"({"programlockedname":"","programlockedstatus":"-1"})"},
        {"set_apn", [](const char* ip, unsigned short p) { return set_apn(ip, p, "mirel", "mirel", "internet", "*99#", "web", "s3cret"); },
         [](void* h) { return set_apn_dwhand(h, "internet", "*99#", "web", "s3cret"); }, "SetProperty",
         R"({"ppp_apn":"internet","ppp_number":"*99#","ppp_password":"s3cret","ppp_username":"web"})"},
        {"set_apn empty", [](const char* ip, unsigned short p) { return set_apn(ip, p, "mirel", "mirel", "", "", "", ""); },
         [](void* h) { return set_apn_dwhand(h, "", "", "", ""); }, "SetProperty",
         R"({"ppp_apn":"","ppp_number":"","ppp_password":"","ppp_username":""})"},
    };
}

// One handle serves every case; expect_one_request clears the log before each form, so earlier
// cases do not count.
TEST_F(Control, EachOperationSendsItsOneRequestInBothForms) {
    void* h = open_handle();
    for (const auto& c : cases())
        expect_one_request(c.name, [&] { return c.one_shot(kIp, port()); },
                           [&] { return c.handle_form(h); }, c.function, c.input);
}

// Error 612 is scripted without a limit, so the one-shot and handle forms are both refused with
// it; an empty reply then gives -1 in both forms, and neither outcome may leave a session behind.
TEST_F(Control, RefusedRequestReturnsTheControllersCodeInBothForms) {
    void* h = open_handle();
    for (const auto& c : cases()) {
        sltest::ControllerWatch watch(*controller);
        controller->script(c.function, emu::Script::error(612, "refused"));
        EXPECT_EQ(612, c.one_shot(kIp, port())) << c.name;
        EXPECT_TRUE(watch.clean()) << c.name;
        EXPECT_EQ(612, c.handle_form(h)) << c.name;
        controller->clear_scripts();
        controller->script(c.function, emu::Script::empty());
        EXPECT_EQ(-1, c.one_shot(kIp, port())) << c.name;
        EXPECT_EQ(-1, c.handle_form(h)) << c.name;
        EXPECT_TRUE(watch.clean(sltest::Form::Handle)) << c.name;
        controller->clear_scripts();
    }
}

// The input holds exactly the four ppp_ keys, and the login's user name and password must not leak
// into it.
TEST_F(Control, ApnSettingsCarryNoLoginValues) {
    ASSERT_EQ(0, set_apn(kIp, port(), "mirel", "mirel", "a", "b", "c", "d"));
    auto input = controller->last("SetProperty").input;
    EXPECT_FALSE(input.contains("username"));
    EXPECT_FALSE(input.contains("password"));
    EXPECT_EQ(4u, input.size());
}

// The buffer runs 64 bytes past SL_XSER_DATA_CAPACITY, and the outputs start at the sentinel -7,
// so untouched() notices any write, including one beyond the capacity.
class Xser : public Control {
protected:
    char data[SL_XSER_DATA_CAPACITY + 64];
    int cmd = -7, status = -7, length = -7;

    void SetUp() override {
        Control::SetUp();
        // The last byte is made NUL so that strspn counts exactly sizeof data - 1 '#' bytes while
        // nothing has been written.
        std::memset(data, '#', sizeof data);
        data[sizeof data - 1] = '\0';
    }
    bool untouched() const {
        return cmd == -7 && status == -7 && length == -7 &&
               std::strspn(data, "#") == sizeof data - 1;
    }
};

TEST_F(Xser, SendsTheCommandAndWritesTheAnswer) {
    void* h = open_handle();
    // The handle form has no login frame, so the log holds Xsercmd alone; the numbers in the
    // answer are text and must be parsed into ints.
    controller->set_output("Xsercmd", emu::Json{{"cmd", "5"}, {"cmdstatus", "0"}, {"datalength", "2"}, {"data", "OK"}});
    controller->clear_log();
    EXPECT_EQ(0, set_xser_cmd(h, 5, "ABC", 3, data, &cmd, &status, &length));
    EXPECT_EQ((Names{"Xsercmd"}), sent());
    EXPECT_EQ(R"({"cmd":"5","data":"ABC","datalength":"3"})", inputs_of("Xsercmd").at(0));
    EXPECT_EQ(5, cmd);
    EXPECT_EQ(0, status);
    EXPECT_EQ(2, length);
    // "OK" and its terminator are written and the next byte is still '#': only the answer and one
    // NUL are copied.
    EXPECT_EQ(0, std::memcmp(data, "OK\0#", 4));

    // The stated length is sent as given, not measured; negative numbers too.
    EXPECT_EQ(0, set_xser_cmd(h, -1, "", 99, data, &cmd, &status, &length));
    EXPECT_EQ(R"({"cmd":"-1","data":"","datalength":"99"})", inputs_of("Xsercmd").at(1));
}

TEST_F(Xser, FailureLeavesEveryOutputUntouched) {
    void* h = open_handle();
    sltest::ControllerWatch watch(*controller);
    controller->script("Xsercmd", emu::Script::error(44, "serial busy"));
    EXPECT_EQ(44, set_xser_cmd(h, 1, "x", 1, data, &cmd, &status, &length));
    EXPECT_TRUE(untouched());
    controller->clear_scripts();
    controller->script("Xsercmd", emu::Script::html());
    // An HTML reply is not a controller answer: -1, with the outputs unwritten.
    EXPECT_EQ(-1, set_xser_cmd(h, 1, "x", 1, data, &cmd, &status, &length));
    EXPECT_TRUE(untouched());
    controller->clear_scripts();

    // An answer whose numbers cannot be read is no success: nothing is written.
    const emu::Json unreadable[] = {
        {{"cmd", "5"}, {"cmdstatus", "0"}, {"data", "OK"}},
        {{"cmd", "5"}, {"cmdstatus", ""}, {"datalength", "2"}, {"data", "OK"}},
        {{"cmd", "five"}, {"cmdstatus", "0"}, {"datalength", "2"}, {"data", "OK"}},
        {{"cmd", "5"}, {"cmdstatus", "0"}, {"datalength", "2 "}, {"data", "OK"}},
    };
    // The replies lack datalength, have an empty cmdstatus, a non-numeric cmd, or a trailing space
    // after a number; each must fail with -1 before any output is written.
    for (const auto& out : unreadable) {
        controller->set_output("Xsercmd", out);
        EXPECT_EQ(-1, set_xser_cmd(h, 1, "x", 1, data, &cmd, &status, &length)) << out.dump();
        EXPECT_TRUE(untouched()) << out.dump();
    }

    // Dead handles, a null data text and a null output send nothing (apart:
    // with their checks gone, these would crash).
    controller->clear_log();
    EXPECT_EQ("", sltest::in_child([&] {
        EXPECT_EQ(-1, set_xser_cmd(nullptr, 1, "x", 1, data, &cmd, &status, &length));
        EXPECT_EQ(-1, set_xser_cmd(h, 1, nullptr, 1, data, &cmd, &status, &length));
        EXPECT_EQ(-1, set_xser_cmd(h, 1, "x", 1, data, &cmd, nullptr, &length));
        EXPECT_TRUE(untouched());
    }));
    // The log was cleared before the three calls, so a count of zero shows that none of them sent
    // a request.
    EXPECT_EQ(0u, controller->request_count());
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
}

// With capacity C, the C-2 'a' bytes fill indexes 0 to C-3 and "é" would need C-2 and C-1, but C-1
// must hold the terminator, so the whole character is dropped and strlen is C-2 rather than a half
// character.
TEST_F(Xser, LongAnswerIsCutToTheCapacityAtACharacterBoundary) {
    void* h = open_handle();
    // 4094 bytes, then a two-byte character across the last byte of room.
    const std::string answer = std::string(SL_XSER_DATA_CAPACITY - 2, 'a') + "é" + std::string(100, 'z');
    controller->set_output("Xsercmd", emu::Json{{"cmd", "1"}, {"cmdstatus", "0"},
                                                {"datalength", std::to_string(answer.size())},
                                                {"data", answer}});
    EXPECT_EQ(0, set_xser_cmd(h, 1, "x", 1, data, &cmd, &status, &length));
    // length reports the controller's datalength, not the number of bytes written.
    EXPECT_EQ(static_cast<int>(answer.size()), length) << "the length is the controller's";
    EXPECT_EQ(static_cast<size_t>(SL_XSER_DATA_CAPACITY - 2), std::strlen(data));
    EXPECT_EQ(0, std::memcmp(data, answer.data(), SL_XSER_DATA_CAPACITY - 2));
    // Every byte from index C on stays '#', so the write never passes the capacity.
    for (size_t i = SL_XSER_DATA_CAPACITY; i < sizeof data - 1; ++i) ASSERT_EQ('#', data[i]) << i;

    // Exactly capacity - 1 bytes fit whole.
    const std::string fits(SL_XSER_DATA_CAPACITY - 1, 'b');
    // C-1 bytes plus the terminator fill exactly C. datalength "1" disagrees with the data, yet
    // the whole text is written, so the copy follows the data's own size; status comes from
    // cmdstatus "3".
    controller->set_output("Xsercmd", emu::Json{{"cmd", "1"}, {"cmdstatus", "3"}, {"datalength", "1"}, {"data", fits}});
    EXPECT_EQ(0, set_xser_cmd(h, 1, "x", 1, data, &cmd, &status, &length));
    EXPECT_EQ(fits, std::string(data));
    EXPECT_EQ(3, status);
    EXPECT_EQ('#', data[SL_XSER_DATA_CAPACITY]);
}

}  // namespace
