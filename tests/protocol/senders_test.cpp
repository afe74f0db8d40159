// The request senders against the controller emulator: the outcome table
// (transport failures, empty and unreadable replies, refusals, the
// asynchronous-mode rule), outputs left alone on failure, and the input
// shapes of each sender on the wire.
#include "protocol/session_fixture.h"

#include <functional>

using sltest::EmulatorTest;
using sltest::input_of;
using sltest::show;
using namespace std::chrono_literals;

namespace {

class Senders : public EmulatorTest {
protected:
    // Order matters here: the base set-up has to run before the controller is used, the login
    // comes before "Probe" is registered, and the log is cleared last, so the login is never
    // counted and a test that expects zero requests sees only its own.
    void SetUp() override {
        EmulatorTest::SetUp();
        login(s);
        // A function that answers with every output shape the readers know.
        controller->register_function("Probe", [](emu::Call&) {
            emu::Json out = emu::Json::object();
            out["Volume"] = "5";
            out["items"] = emu::Json::array({"a", "b"});
            out["sensorList"] = emu::Json::array({emu::Json{{"Addr", "1"}}, emu::Json{{"Addr", "2"}}});
            out["gps"] = emu::Json{{"Latitude", "1.5"}};
            return emu::Reply::ok(out);
        });
        controller->clear_log();
    }

    // The session every test here sends on; SetUp has already logged it in.
    QZPostFunc s;
};

// One sender call of each output shape, on the remote function "Probe";
// returns the status and a print of the outputs (prefilled, so that a
// failure visibly leaves them alone).
struct Shape {
    const char* label;
    // Returns the sender's status and writes a print of its outputs to the text; "-" stands for a
    // shape with no output, and OutcomeTable skips those when it checks that outputs were left
    // alone.
    std::function<int(QZPostFunc&, std::string&)> call;
};

// Built anew on each call, so every test and every row starts from the same prefilled outputs
// ("pre" entries).
std::vector<Shape> shapes() {
    return {
        {"simple/none", [](QZPostFunc& q, std::string& o) { o = "-"; return q.SendSimpleStyle("Probe"); }},
        {"simple/list",
         [](QZPostFunc& q, std::string& o) {
             std::vector<std::string> l{"pre"};
             // A list output is appended to, not replaced: a good reply turns {"pre"} into
             // "pre,a,b".
             int r = q.SendSimpleStyle("Probe", l);
             o = show(l);
             return r;
         }},
        {"simple/record",
         [](QZPostFunc& q, std::string& o) {
             FieldMap m{{"pre", "1"}};
             int r = q.SendSimpleStyle("Probe", m);
             o = show(m);
             return r;
         }},
        {"simple/records",
         [](QZPostFunc& q, std::string& o) {
             FieldMapList l{{{"pre", "1"}}};
             int r = q.SendSimpleStyle("Probe", l);
             o = show(l);
             return r;
         }},
        {"map/none",
         [](QZPostFunc& q, std::string& o) {
             o = "-";
             return q.SendMapStyle({{"k", "v"}}, "Probe");
         }},
        {"map/record",
         [](QZPostFunc& q, std::string& o) {
             FieldMap m{{"pre", "1"}};
             int r = q.SendMapStyle({{"k", "v"}}, "Probe", m);
             o = show(m);
             return r;
         }},
        {"map/two-records",
         [](QZPostFunc& q, std::string& o) {
             FieldMap m{{"pre", "1"}}, g{{"pre", "2"}};
             // In the expected prints, the second record gets the nested "gps" fields
             // ("latitude=1.5") while the first has no "gps" entry, unlike the single-record
             // shapes.
             int r = q.SendMapStyle({{"k", "v"}}, {{"s", ""}}, "Probe", "sub", m, g);
             o = show(m) + "|" + show(g);
             return r;
         }},
        {"vector/none",
         [](QZPostFunc& q, std::string& o) {
             o = "-";
             return q.SendVectorStyle({"x"}, "Probe", "items");
         }},
        {"records/records",
         [](QZPostFunc& q, std::string& o) {
             FieldMapList l{{{"pre", "1"}}};
             // The expected "[pre=1][][]" shows each plain text of "items" arriving as an empty
             // record after the prefilled one.
             int r = q.SendVectorMapStyle(FieldMapList{{{"f", "1"}}}, "Probe", l);
             o = show(l);
             return r;
         }},
    };
}

TEST_F(Senders, GoodRepliesFillEveryOutputShape) {
    // Keys come back in lower case ("Volume" becomes "volume"), and a member holding a list or an
    // object shows up in a record as an empty value.
    const std::map<std::string, std::string> expected = {
        {"simple/none", "-"},
        {"simple/list", "pre,a,b"},
        {"simple/record", "gps=;items=;pre=1;sensorlist=;volume=5"},
        {"simple/records", "[pre=1][addr=1][addr=2]"},
        {"map/none", "-"},
        {"map/record", "gps=;items=;pre=1;sensorlist=;volume=5"},
        {"map/two-records", "items=;pre=1;sensorlist=;volume=5|latitude=1.5;pre=2"},
        {"vector/none", "-"},
        {"records/records", "[pre=1][][]"},  // "items" holds plain texts
    };
    for (const auto& sh : shapes()) {
        std::string out;
        EXPECT_EQ(0, sh.call(s, out)) << sh.label;
        EXPECT_EQ(expected.at(sh.label), out) << sh.label;
    }
}

// A member named "error" inside a reply's output, at any depth (a text, a
// zero, an object shaped like a refusal, in an item), is the record's data:
// every sender succeeds and fills its output with it, as with any member.
TEST_F(Senders, AnErrorInsideTheOutputIsData) {
    controller->register_function("Probe", [](emu::Call&) {
        emu::Json out = emu::Json::object();
        out["error"] = "";
        out["lastError"] = "0";
        out["items"] = emu::Json::array({"a"});
        out["sensorList"] = emu::Json::array(
            {emu::Json{{"Addr", "1"}, {"Error", "0"}}, emu::Json{{"error", emu::Json{{"code", 5}, {"mesg", "x"}}}}});
        out["gps"] = emu::Json{{"error", "none"}};
        out["state"] = emu::Json{{"ERROR", emu::Json{{"code", 0}, {"mesg", "ok"}}}};
        return emu::Reply::ok(out);
    });
    // The record print shared by the simple and map record shapes; "ERROR" under "state" and the
    // text "error" are kept as ordinary fields.
    const std::string record = "error=;gps=;items=;lasterror=0;pre=1;sensorlist=;state=";
    const std::map<std::string, std::string> expected = {
        {"simple/none", "-"},
        {"simple/list", "pre,a"},
        {"simple/record", record},
        {"simple/records", "[pre=1][addr=1;error=0][error=]"},
        {"map/none", "-"},
        {"map/record", record},
        {"map/two-records", "error=;items=;lasterror=0;pre=1;sensorlist=;state=|error=none;pre=2"},
        {"vector/none", "-"},
        {"records/records", "[pre=1][]"},
    };
    for (const auto& sh : shapes()) {
        std::string out;
        // A success must add no message to s.errors; the count is taken before each call and
        // compared after it.
        const std::size_t errors = s.errors.size();
        EXPECT_EQ(0, sh.call(s, out)) << sh.label;
        EXPECT_EQ(expected.at(sh.label), out) << sh.label;
        EXPECT_EQ(errors, s.errors.size()) << sh.label;
    }
}

TEST_F(Senders, OutcomeTable) {
    // What every sender returns for each kind of reply; outputs stay as the
    // caller passed them and the controller's message is collected.
    struct Row {
        const char* what;
        emu::Script script;
        int status;
        bool message;
    };
    // The status comes from the HTTP layer first: an unreadable body gives -1 at HTTP 200, any
    // error status gives SL_HTTP_REFUSED whatever the body holds, and only a refusal carried in a
    // 200 reply returns its own code (17) and adds "not now" to the collected messages.
    std::vector<Row> rows = {
        {"empty body", emu::Script::empty(), -1, false},
        {"empty body, HTTP 500", emu::Script::empty(), SL_HTTP_REFUSED, false},
        {"HTML page", emu::Script::html(), -1, false},
        {"HTML error page", emu::Script::html(404), SL_HTTP_REFUSED, false},
        {"refusal with HTTP 502", emu::Script::error(17, "not now"), SL_HTTP_REFUSED, false},
        {"cut JSON", emu::Script::raw("{\"remotefunction\":{\"name\":"), -1, false},
        {"refusal", emu::Script::error(17, "not now"), 17, true},
        {"connection closed", emu::Script::close(), CURLE_GOT_NOTHING, false},
    };
    // The statuses are set by index after the list is built, so rows 1 and 4 must stay "empty
    // body, HTTP 500" and "refusal with HTTP 502" if rows are reordered.
    rows[1].script.status = 500;
    rows[4].script.status = 502;
    for (const auto& row : rows) {
        for (const auto& sh : shapes()) {
            // Clears the previous round's script so each row meets "Probe" with just its own
            // scripted reply.
            controller->clear_scripts();
            controller->script("Probe", row.script);
            std::size_t errors = s.errors.size();
            std::string out;
            EXPECT_EQ(row.status, sh.call(s, out)) << row.what << " / " << sh.label;
            // For shapes that have outputs: the prefilled "pre" is still there and none of Probe's
            // values ("volume", "addr", ",a") have got in.
            if (out != "-") {
                EXPECT_NE(std::string::npos, out.find("pre")) << row.what << " / " << sh.label;
                EXPECT_EQ(std::string::npos, out.find("volume")) << row.what << " / " << sh.label;
                EXPECT_EQ(std::string::npos, out.find("addr")) << row.what << " / " << sh.label;
                EXPECT_EQ(std::string::npos, out.find(",a")) << row.what << " / " << sh.label;
            }
            // Exactly one new message for a refusal row, none for any other row.
            EXPECT_EQ(errors + (row.message ? 1 : 0), s.errors.size()) << row.what << " / " << sh.label;
            if (row.message) {
                EXPECT_EQ("not now", s.errors.back());
            }
        }
    }
}

TEST_F(Senders, HttpErrorStatusWithAGoodBodyIsARefusal) {
    // What a proxy's status says outweighs the body it passed on.
    controller->script("Probe", emu::Script::http_status(500));
    FieldMap m;
    EXPECT_EQ(SL_HTTP_REFUSED, s.SendSimpleStyle("Probe", m));
    EXPECT_TRUE(m.empty());
}

TEST_F(Senders, AsynchronousRefusalIsHundredOnlyThroughTheRecordSenderWithoutOutput) {
    controller->script("Probe", emu::Script::async_refusal(7));
    for (const auto& sh : shapes()) {
        std::string out;
        // The same asynchronous refusal returns 100 only from SendMapStyle without an output;
        // every other shape returns the controller's code, 7, and all of them collect the message.
        int expected = std::string(sh.label) == "map/none" ? 100 : 7;
        std::size_t errors = s.errors.size();
        EXPECT_EQ(expected, sh.call(s, out)) << sh.label;
        ASSERT_EQ(errors + 1, s.errors.size());
        EXPECT_NE(std::string::npos, s.errors.back().find(emu::kAsyncRefusalText));
    }
    // Inside a longer message, and whatever the code (0 included).
    for (int code : {0, 3, 500}) {
        controller->script("Probe", emu::Script::error(
                                        code, std::string("upload refused: ") +
                                                  emu::kAsyncRefusalText + " (list 4)"));
        EXPECT_EQ(100, s.SendMapStyle({{"k", "v"}}, "Probe")) << code;
    }
}

TEST_F(Senders, TransportFailuresPassLibcurlCodes) {
    // A stalled controller: a whole-request timeout shorter than the stall,
    // yet long enough for the login on the same handle to be answered.
    sl::tunables().json_timeout_ms = 2000;
    QZPostFunc slow;
    login(slow);
    controller->script("Probe", emu::Script::delayed(5000ms));
    FieldMap m{{"pre", "1"}};
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, slow.SendSimpleStyle("Probe", m));
    // A timed-out call leaves the prefilled record as it was.
    EXPECT_EQ("pre=1", show(m));
    controller->clear_scripts();

    // Nothing listens.
    QZPostFunc gone;
    // A port with no listener on a loopback address, so the connect is refused rather than left
    // waiting.
    gone.InitHttp("http://127.0.0.2:" + std::to_string(sltest::closed_port()) + "/");
    EXPECT_EQ(CURLE_COULDNT_CONNECT, gone.SendMapStyle({{"k", "v"}}, "Probe", m));
    EXPECT_EQ(CURLE_COULDNT_CONNECT, gone.SendSimpleStyle("Probe"));
    EXPECT_EQ("pre=1", show(m));
}

TEST_F(Senders, InputThatCannotBeWrittenIsNotPosted) {
    // "a" cannot be both a text and the parent of "a.b", so the input cannot be written as JSON;
    // every sender returns -1 before anything is posted.
    FieldMap bad{{"a", "1"}, {"a.b", "2"}};
    FieldMap m{{"pre", "1"}};
    EXPECT_EQ(-1, s.SendMapStyle(bad, "Probe"));
    EXPECT_EQ(-1, s.SendMapStyle(bad, "Probe", m));
    EXPECT_EQ(-1, s.SendMapStyle(bad, {}, "Probe", "k", m));
    EXPECT_EQ(-1, s.SendVectorMapStyle(FieldMapList{bad}, "Probe", std::string("items")));
    EXPECT_EQ(0u, controller->request_count());
    EXPECT_EQ("pre=1", show(m));
}

// Replies merge into one record with keys folded to lower case: the second "WIDTH" overwrites
// width=64, "pid" is added and height=32 stays.
TEST_F(Senders, RepliesAccumulateInTheSameOutput) {
    controller->set_output("GetProperty", emu::Json{{"width", "64"}, {"height", "32"}});
    FieldMap m;
    ASSERT_EQ(0, s.SendMapStyle({{"width", ""}}, "GetProperty", m));
    controller->set_output("GetProperty", emu::Json{{"WIDTH", "128"}, {"pid", "p1"}});
    ASSERT_EQ(0, s.SendMapStyle({{"width", ""}}, "GetProperty", m));
    EXPECT_EQ("height=32;pid=p1;width=128", show(m));
}

TEST_F(Senders, InputShapesOnTheWire) {
    struct Row {
        const char* label;
        std::function<void(QZPostFunc&)> call;
        const char* input;
    };
    std::vector<Row> rows = {
        {"none", [](QZPostFunc& q) { q.SendSimpleStyle("Probe"); }, "<none>"},
        {"text list", [](QZPostFunc& q) { q.SendVectorStyle({"a", "b"}, "Probe", "id"); },
         R"({"id":["a","b"]})"},
        {"text list with output",
         [](QZPostFunc& q) {
             FieldMap m;
             q.SendVectorStyle({"s1"}, "Probe", m, "sensorBus");
         },
         R"({"sensorBus":["s1"]})"},
        {"two lists and a record",
         [](QZPostFunc& q) { q.SendVectorMapStyle({"1"}, {}, {{"z", "0"}}, "Probe", "k1", "k2"); },
         R"({"z":"0","k1":["1"],"k2":""})"},
        {"record by path",
         [](QZPostFunc& q) { q.SendMapStyle({{"b", "2"}, {"a.x", "1"}, {"a.y", "3"}}, "Probe"); },
         R"({"a":{"x":"1","y":"3"},"b":"2"})"},
        {"record and sub-record under a path",
         [](QZPostFunc& q) {
             FieldMap m;
             // With one output record the sub-record name "a.b" is taken as a path and nested;
             // with two output records it stays a literal key.
             q.SendMapStyle({{"c", "1"}}, {{"p", "/d"}}, "Probe", "a.b", m);
         },
         R"({"a":{"b":{"p":"/d"}},"c":"1"})"},
        {"record and sub-record under a plain name",
         [](QZPostFunc& q) {
             FieldMap m, g;
             q.SendMapStyle({{"c", "1"}}, {{"p", ""}}, "Probe", "a.b", m, g);
         },
         R"({"a.b":{"p":""},"c":"1"})"},
        {"records: the third text is not a key",
         [](QZPostFunc& q) {
             // The list is always sent under "items", whatever the third text says, and an empty
             // record goes out as "".
             q.SendVectorMapStyle(FieldMapList{{{"f", "1"}}, {}}, "Probe", std::string("whatever"));
         },
         R"({"items":[{"f":"1"},""]})"},
        {"record after a record list",
         [](QZPostFunc& q) {
             q.SendMapVectorMapStyle({{"m.n", "1"}, {"z", "2"}}, {{{"s", "1"}}}, "Probe", "sensorList");
         },
         R"({"sensorList":[{"s":"1"}],"m.n":"1","z":"2"})"},
        {"record and two record lists",
         [](QZPostFunc& q) {
             // The inner list is copied into every outer record, after that record's own fields.
             q.SendMapVectorsMapStyle({{"t", "1"}}, {{{"o", "1"}}, {{"o", "2"}}}, {{{"i", "x"}}},
                                      "Probe", "outer", "inner");
         },
         R"({"outer":[{"o":"1","inner":[{"i":"x"}]},{"o":"2","inner":[{"i":"x"}]}],"t":"1"})"},
    };
    for (const auto& row : rows) {
        controller->clear_log();
        row.call(s);
        ASSERT_EQ(1u, controller->count("Probe")) << row.label;
        auto req = controller->last("Probe");
        EXPECT_EQ(row.input, input_of(req)) << row.label;
        // The envelope: name, version, then the remote function without
        // fingerprint or signature.
        const auto& proto = req.json["protocol"];
        EXPECT_EQ("QZ-COM2", proto["name"]);
        EXPECT_EQ("1.0", proto["version"]);
        EXPECT_FALSE(proto["remotefunction"].contains("fingerprint"));
        EXPECT_FALSE(proto["remotefunction"].contains("signature"));
        // The request path carries the session token that the login set in s.sessionId.
        EXPECT_EQ("/;stok=" + s.sessionId + "/", req.path) << row.label;
    }
}

TEST_F(Senders, SerialFormIsReturnedNotSent) {
    // Returns the remote function's JSON as one line ending in a newline; unwritable input gives
    // an empty text and nothing is sent.
    std::string text = s.SendMapStyleSerial({{"screenonoffstatus", "1"}}, "ScreenOnOff");
    EXPECT_EQ("{\"name\":\"ScreenOnOff\",\"input\":{\"screenonoffstatus\":\"1\"}}\n", text);
    EXPECT_EQ("", s.SendMapStyleSerial({{"a", "1"}, {"a.b", "2"}}, "ScreenOnOff"));
    EXPECT_EQ(0u, controller->request_count());
}

TEST_F(Senders, InputHelpers) {
    EXPECT_EQ((FieldMap{{"volume", "-5"}}), s.TypeToMap(-5, "volume"));
    EXPECT_EQ((FieldMap{{"id", "0"}}), s.TypeToMap(0, "id"));
    // Each element is written under the same key, so the last one wins: {3, 4} gives id=4, and an
    // empty vector gives an empty map.
    EXPECT_EQ((FieldMap{{"id", "4"}}), s.VectorToMap({3, 4}, "id"));
    EXPECT_TRUE(s.VectorToMap({}, "id").empty());
}

}  // namespace
