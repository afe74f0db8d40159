// The reply parser and its readers, on replies as controllers send them.
#include "protocol/JsonParse.h"
#include "protocol/Tunables.h"
#include "support/log_capture.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include <string>

namespace {

// Each output starts at a value the table never expects ParseJson to produce ("m0", "c0", refused
// true), so a test sees which of them a call overwrote; refused starting true shows that failures
// set it to false.
struct Outputs {
    ptree rf;
    std::string mesg = "m0", code = "c0";
    bool refused = true;
    std::string printed;  // the log lines written meanwhile
    int rc = 0;
};

// The reply read as the answer to `function`, its reason (if any) logged.
Outputs parse(const std::string& reply, const std::string& function = "GetCode") {
    Outputs o;
    // A marker in the caller's tree survives only when ParseJson leaves the tree alone, which the
    // table reads as "not replaced".
    o.rf.put("marker", "kept");
    sltest::capture_log();
    // Without the optional reason argument ParseJson logs the reason itself, and `printed`
    // collects that line.
    o.rc = ParseJson(reply, function, o.rf, o.mesg, o.code, o.refused);
    o.printed = sltest::captured_log();
    return o;
}

// True when `text` is exactly one log line holding `part`.
bool one_log_line(const std::string& text, const std::string& part) {
    // The first newline being the last byte means exactly one line, ended by its newline; an empty
    // text counts as no line.
    return !text.empty() && text.find('\n') == text.size() - 1 && text.find(part) != std::string::npos;
}

// The "remotefunction" object of a reply, as the readers receive it (read
// directly, so that error replies can be handed to the readers too).
ptree rf_of(const std::string& reply) {
    ptree root;
    std::istringstream in(reply);
    // read_json here skips ParseJson's checks of name and refusal, so error replies reach the
    // readers unchanged; get_child throws when the reply has no "remotefunction".
    boost::property_tree::read_json(in, root);
    return root.get_child("remotefunction");
}

// A whole refusal (an integer code and a mesg) sets rc to the code, or to -1 for code 0, copies
// mesg and any verificationcode, sets refused and keeps the tree. A success returns 0, copies
// verificationcode, replaces the tree with remotefunction and leaves mesg alone. Codes may be
// texts with spaces (" 42 " gives 42). Names match in any letter case but otherwise exactly, so
// "GetCodeX" answers another function.
TEST(ParseJson, ReplyTable) {
    struct Case {
        const char* what;
        std::string reply;
        int rc;
        const char *mesg, *code;
        bool refused;
        // True when the marker is gone, that is, when rf was replaced by the reply's
        // remotefunction object.
        bool tree_replaced;
        const char* logged;  // the reason in the one log line; null: nothing logged
    } cases[] = {
        {"error with code", R"({"remotefunction":{"name":"GetCode","verificationcode":"v1","error":{"code":17,"mesg":"bad password"}}})",
         17, "bad password", "v1", true, false, nullptr},
        {"error code 0 is a failure", R"({"remotefunction":{"name":"GetCode","error":{"code":"0","mesg":"ok"}}})",
         -1, "ok", "c0", true, false, nullptr},
        {"code with spaces", R"({"remotefunction":{"name":"GetCode","error":{"code":" 42 ","mesg":"m"}}})",
         42, "m", "c0", true, false, nullptr},
        {"success", R"({"remotefunction":{"name":"GetCode","verificationcode":"abc","output":{}}})",
         0, "m0", "abc", false, true, nullptr},
        {"the name in other letter case", R"({"remotefunction":{"name":"getCODE","output":{}}})",
         0, "m0", "c0", false, true, nullptr},
        {"members nobody reads repeated", R"({"remotefunction":{"name":"GetCode","tracecode":"1","tracecode":"2"},"x":1,"x":2})",
         0, "m0", "c0", false, true, nullptr},
        // A refusal that is not whole is no refusal: nothing of it is taken.
        {"missing mesg", R"({"remotefunction":{"name":"GetCode","verificationcode":"v","error":{"code":3}}})",
         -1, "m0", "c0", false, false, "No such node (mesg)"},
        {"letters as code", R"({"remotefunction":{"name":"GetCode","error":{"code":"x1","mesg":"m"}}})",
         -1, "m0", "c0", false, false, "conversion of data"},
        {"missing code", R"({"remotefunction":{"name":"GetCode","error":{"mesg":"only"}}})",
         -1, "m0", "c0", false, false, "No such node (code)"},
        {"html page", "<html><body>502 Bad Gateway</body></html>", -1, "m0", "c0", false, false, "(1):"},
        {"cut text", R"({"remotefunction":{"name":"A")", -1, "m0", "c0", false, false, "(1):"},
        {"empty text", "", -1, "m0", "c0", false, false, "(1):"},
        // What answers no request.
        {"no remotefunction", R"({"protocol":{"name":"QZ-COM2"}})", -1, "m0", "c0", false, false,
         "no \"remotefunction\""},
        {"an empty object", "{}", -1, "m0", "c0", false, false, "no \"remotefunction\""},
        {"an array", "[1,2]", -1, "m0", "c0", false, false, "no \"remotefunction\""},
        {"remotefunction a text", R"({"remotefunction":"GetCode"})", -1, "m0", "c0", false, false,
         "names no function"},
        {"no name", R"({"remotefunction":{"verificationcode":"v","output":{}}})", -1, "m0", "c0", false,
         false, "names no function"},
        {"empty name", R"({"remotefunction":{"name":"","output":{}}})", -1, "m0", "c0", false, false,
         "names no function"},
        {"a name that is an object", R"({"remotefunction":{"name":{"GetCode":1},"output":{}}})", -1, "m0",
         "c0", false, false, "names no function"},
        {"another function's reply", R"({"remotefunction":{"name":"UserLogout","verificationcode":"v","output":{}}})",
         -1, "m0", "c0", false, false, "answers \"UserLogout\""},
        {"another function's refusal", R"({"remotefunction":{"name":"UserLogout","error":{"code":9,"mesg":"no"}}})",
         -1, "m0", "c0", false, false, "answers \"UserLogout\""},
        // A refusal needs no name: it can only make the call fail.
        {"a refusal naming no function", R"({"remotefunction":{"verificationcode":"v","error":{"code":40002,"mesg":"no session"}}})",
         40002, "no session", "v", true, false, nullptr},
        {"a refusal with an empty name", R"({"remotefunction":{"name":"","error":{"code":9,"mesg":"no"}}})", 9, "no",
         "c0", true, false, nullptr},
        {"a nameless refusal of code 0", R"({"remotefunction":{"error":{"code":0,"mesg":"zero"}}})", -1, "zero",
         "c0", true, false, nullptr},
        {"a nameless refusal without its message", R"({"remotefunction":{"error":{"code":9}}})", -1, "m0", "c0",
         false, false, "No such node (mesg)"},
        {"a nameless refusal repeated", R"({"remotefunction":{"error":{"code":9,"mesg":"a"},"error":{"code":9,"mesg":"a"}}})",
         -1, "m0", "c0", false, false, "\"error\" repeated"},
        // An "error" where the protocol puts a refusal, at the top or
        // directly in "remotefunction", in any letter case, is a refusal
        // too: its code when that is an integer, else -1, and its message
        // when it has one. The one in "remotefunction" wins over all others.
        {"an error beside a success", R"({"error":{"code":40077,"mesg":"x"},"remotefunction":{"name":"GetCode","verificationcode":"v2","output":{}}})",
         40077, "x", "v2", true, false, nullptr},
        {"an error after a success", R"({"remotefunction":{"name":"GetCode","output":{}},"ERROR":{"code":"12","mesg":"late"}})",
         12, "late", "c0", true, false, nullptr},
        {"an Error inside", R"({"remotefunction":{"name":"GetCode","Error":{"code":31,"mesg":"capital"},"output":{}}})",
         31, "capital", "c0", true, false, nullptr},
        {"an error of code 0", R"({"remotefunction":{"name":"GetCode","output":{}},"error":{"code":0,"mesg":"zero"}})",
         -1, "zero", "c0", true, false, nullptr},
        {"an error whose code is no integer", R"({"error":{"code":"4x","mesg":"m"},"remotefunction":{"name":"GetCode"}})",
         -1, "m", "c0", true, false, nullptr},
        {"an error that is an array", R"({"error":[{"code":5}],"remotefunction":{"name":"GetCode"}})",
         -1, "m0", "c0", true, false, nullptr},
        {"the first other error counts", R"({"error":{"code":7,"mesg":"first","error":{"code":8}},"remotefunction":{"name":"GetCode","Error":{"code":9}}})",
         7, "first", "c0", true, false, nullptr},
        {"the refusal of remotefunction wins", R"({"error":{"code":7,"mesg":"outer"},"remotefunction":{"name":"GetCode","error":{"code":17,"mesg":"inner"}}})",
         17, "inner", "c0", true, false, nullptr},
        {"an error beside a nameless remotefunction", R"({"Error":{"code":44,"mesg":"n"},"remotefunction":{}})",
         44, "n", "c0", true, false, nullptr},
        {"an error under a name that is escaped", R"({"remotefunction":{"name":"GetCode","\u0045RROR":{"code":45,"mesg":"e"},"output":{}}})",
         45, "e", "c0", true, false, nullptr},
        // Not errors: a name that only holds the word, or a value.
        {"errors and an error value", R"({"remotefunction":{"name":"GetCode","output":{"errors":"0","lasterror":"x","state":"error"}}})",
         0, "m0", "c0", false, true, nullptr},
        // Inside "output", at any depth, a member named "error" is the
        // record's data; elsewhere below the top and "remotefunction" it
        // is as unread as the rest.
        {"an error in the output", R"({"remotefunction":{"name":"GetCode","output":{"state":{"eRRor":{"code":32}}}}})",
         0, "m0", "c0", false, true, nullptr},
        {"an error in an array of the output", R"({"remotefunction":{"name":"GetCode","output":{"items":[{"a":"1"},{"error":"busy"}]}}})",
         0, "m0", "c0", false, true, nullptr},
        {"an error that is null", R"({"remotefunction":{"name":"GetCode","output":{"error":null}}})",
         0, "m0", "c0", false, true, nullptr},
        {"an empty error text in the output", R"({"remotefunction":{"name":"GetCode","verificationcode":"v3","output":{"error":""}}})",
         0, "m0", "v3", false, true, nullptr},
        {"an error of zero in the output", R"({"remotefunction":{"name":"GetCode","output":{"Error":"0","errorCount":0}}})",
         0, "m0", "c0", false, true, nullptr},
        {"a whole refusal in the output", R"({"remotefunction":{"name":"GetCode","output":{"error":{"code":5,"mesg":"x"}}}})",
         0, "m0", "c0", false, true, nullptr},
        {"an escaped error name in the output", R"({"remotefunction":{"name":"GetCode","output":{"\u0045rror":{"code":45}}}})",
         0, "m0", "c0", false, true, nullptr},
        {"an error in another member of the top", R"({"meta":{"error":{"code":5,"mesg":"m"}},"remotefunction":{"name":"GetCode","output":{}}})",
         0, "m0", "c0", false, true, nullptr},
        {"an error in another member of remotefunction", R"({"remotefunction":{"name":"GetCode","input":{"ERROR":{"code":5}},"output":{}}})",
         0, "m0", "c0", false, true, nullptr},
        // What answers no request stays unreadable, an error in it or not.
        {"an error and no remotefunction", R"({"error":{"code":5,"mesg":"m"}})", -1, "m0", "c0", false, false,
         "no \"remotefunction\""},
        {"an error beside another function's success", R"({"error":{"code":5,"mesg":"m"},"remotefunction":{"name":"UserLogout"}})",
         -1, "m0", "c0", false, false, "answers \"UserLogout\""},
        // JSON is UTF-8: a text that is not is unreadable, in whatever
        // member, as Latin-1 is.
        {"Latin-1 in a value", "{\"remotefunction\":{\"name\":\"GetCode\",\"output\":{\"a\":\"caf\xE9\"}}}", -1,
         "m0", "c0", false, false, "not valid UTF-8"},
        {"an overlong form in a value", "{\"remotefunction\":{\"name\":\"GetCode\",\"output\":{\"a\":\"\xC0\xAF\"}}}",
         -1, "m0", "c0", false, false, "not valid UTF-8"},
        {"an encoded surrogate in a message",
         "{\"remotefunction\":{\"name\":\"GetCode\",\"error\":{\"code\":5,\"mesg\":\"\xED\xA0\x80\"}}}", -1, "m0",
         "c0", false, false, "not valid UTF-8"},
        {"a code point past U+10FFFF in a key",
         "{\"remotefunction\":{\"name\":\"GetCode\",\"output\":{\"\xF4\x90\x80\x80\":\"1\"}}}", -1, "m0", "c0",
         false, false, "not valid UTF-8"},
        {"a lone surrogate escaped", R"({"remotefunction":{"name":"GetCode","output":{"a":"\ud800"}}})", -1, "m0",
         "c0", false, false, "surrogate"},
        {"every plane of UTF-8 read as it is",
         "{\"remotefunction\":{\"name\":\"GetCode\",\"verificationcode\":\"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\",\"output\":{}}}",
         0, "m0", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", false, true, nullptr},
        {"a name with more after it", R"({"remotefunction":{"name":"GetCodeX","output":{}}})", -1, "m0",
         "c0", false, false, "answers"},
        // A member read twice: neither the first nor the last is believed.
        {"remotefunction repeated, refusal last",
         R"({"remotefunction":{"name":"GetCode","output":{}},"remotefunction":{"name":"GetCode","error":{"code":5,"mesg":"no"}}})",
         -1, "m0", "c0", false, false, "\"remotefunction\" repeated"},
        {"remotefunction repeated, refusal first",
         R"({"remotefunction":{"name":"GetCode","error":{"code":5,"mesg":"no"}},"remotefunction":{"name":"GetCode","output":{}}})",
         -1, "m0", "c0", false, false, "\"remotefunction\" repeated"},
        {"name repeated", R"({"remotefunction":{"name":"UserLogout","name":"GetCode","output":{}}})", -1, "m0",
         "c0", false, false, "\"name\" repeated"},
        {"error repeated", R"({"remotefunction":{"name":"GetCode","error":{"code":5,"mesg":"a"},"error":{"code":6,"mesg":"b"}}})",
         -1, "m0", "c0", false, false, "\"error\" repeated"},
        {"output repeated", R"({"remotefunction":{"name":"GetCode","output":{},"output":{"a":"1"}}})",
         -1, "m0", "c0", false, false, "\"output\" repeated"},
        {"code repeated", R"({"remotefunction":{"name":"GetCode","error":{"code":0,"code":5,"mesg":"no"}}})",
         -1, "m0", "c0", false, false, "\"code\" repeated"},
        {"mesg repeated", R"({"remotefunction":{"name":"GetCode","error":{"code":5,"mesg":"a","mesg":"b"}}})",
         -1, "m0", "c0", false, false, "\"mesg\" repeated"},
        {"verificationcode repeated", R"({"remotefunction":{"name":"GetCode","verificationcode":"a","verificationcode":"b"}})",
         -1, "m0", "c0", false, false, "\"verificationcode\" repeated"},
        {"networkdevice repeated", R"({"remotefunction":{"name":"GetCode","networkdevice":"a","networkdevice":"b"}})",
         -1, "m0", "c0", false, false, "\"networkdevice\" repeated"},
        {"an output member repeated", R"({"remotefunction":{"name":"GetCode","output":{"sessionid":"a","sessionid":"b"}}})",
         -1, "m0", "c0", false, false, "\"output\" with a member repeated"},
        {"a member repeated deep in the output",
         R"({"remotefunction":{"name":"GetCode","output":{"items":[{"filename":"a","size":"0"},{"filename":"b","size":"1","size":"9"}]}}})",
         -1, "m0", "c0", false, false, "\"output\" with a member repeated"},
    };
    // Every reply that is not read gives -1, refused false, mesg and code untouched and the tree
    // kept, and logs one line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A repeated member among those read (remotefunction, name, error, code, mesg, output,
        // verificationcode, networkdevice, or any member inside output at any depth) makes the
        // reply unreadable, while repeats elsewhere, such as tracecode or a top-level "x", are
        // ignored.
        Outputs o = parse(c.reply);
        EXPECT_EQ(c.rc, o.rc);
        EXPECT_EQ(c.mesg, o.mesg);
        EXPECT_EQ(c.code, o.code);
        EXPECT_EQ(c.refused, o.refused);
        // The marker count is 1 exactly when the tree was left as the caller had it.
        EXPECT_EQ(!c.tree_replaced, o.rf.count("marker") == 1);
        if (c.logged != nullptr) {
            EXPECT_TRUE(one_log_line(o.printed, c.logged)) << o.printed;
            // The prefix names the requested function, the default "GetCode", not the name the
            // reply carried.
            EXPECT_NE(std::string::npos, o.printed.find("reply to GetCode not read: ")) << o.printed;
        } else {
            // A refusal or a success writes nothing to the log.
            EXPECT_EQ("", o.printed);
        }
    }
}

// A caller that logs the reason itself gets it, and nothing is logged here.
TEST(ParseJson, TheReasonGoesToTheCallerWhenAsked) {
    ptree rf;
    std::string mesg, code, why;
    bool refused = true;
    sltest::capture_log();
    // The reason arrives without the logged prefix, and a reply naming another function is no
    // refusal.
    EXPECT_EQ(-1, ParseJson(R"({"remotefunction":{"name":"ping"}})", "SetProperty", rf, mesg, code, refused, &why));
    EXPECT_EQ("", sltest::captured_log());
    EXPECT_EQ("answers \"ping\"", why);
    EXPECT_FALSE(refused);

    // A name far longer than any function is cut in the reason.
    const std::string name(5000, 'n');
    EXPECT_EQ(-1, ParseJson(R"({"remotefunction":{"name":")" + name + "\"}}", "SetProperty", rf, mesg, code,
                            refused, &why));
    // A cut reason is "answers \"" (9 bytes), 40 name bytes, "..." and the closing quote: 53
    // bytes, under 60.
    EXPECT_LT(why.size(), 60u);

    // Forty bytes are shown whole; from the forty-first on, the first forty
    // and a mark that more was cut.
    const std::string forty = std::string(39, 'a') + "b";
    const struct {
        std::string name, shown;
    } cuts[] = {{forty, forty}, {forty + "c", forty + "..."}};
    // 40 bytes give the name whole between quotes; 41 give the first forty followed by "...".
    for (const auto& cut : cuts) {
        EXPECT_EQ(-1, ParseJson(R"({"remotefunction":{"name":")" + cut.name + "\"}}", "SetProperty", rf, mesg,
                                code, refused, &why));
        EXPECT_EQ("answers \"" + cut.shown + "\"", why);
    }
}

// A reply nested far deeper than any controller reply (one UDP datagram of
// "[") is refused as unreadable instead of exhausting the stack; ordinary
// nesting and brackets inside texts are unaffected.
TEST(ParseJson, DeepNestingIsRefusedNotFatal) {
    // Unclosed runs of 60000 and of a million brackets both end in -1 with one "nesting too deep"
    // line, and the test process survives them.
    for (std::size_t n : {60000u, 1000000u}) {
        Outputs o = parse(std::string(n, '['));
        EXPECT_EQ(-1, o.rc);
        EXPECT_TRUE(one_log_line(o.printed, "nesting too deep")) << o.printed;
    }
    // Balanced, 300 levels are refused too; the reason is not checked here, though the
    // escaped-quote cases below show that 300 levels alone bring "nesting too deep".
    Outputs deep = parse(std::string(300, '[') + std::string(300, ']'));
    EXPECT_EQ(-1, deep.rc);

    // The name holds brackets, braces and an escaped quote, and output opens 100 objects: 102
    // levels counting the root and remotefunction.
    std::string nested = "{\"remotefunction\":{\"name\":\"[[[[{{\\\"\",\"output\":";
    for (int i = 0; i < 100; ++i) nested += "{\"a\":";
    nested += "\"x\"" + std::string(100, '}') + "}}";
    // The expected name equals the text in the reply, so rc 0 shows that the brackets inside the
    // name were not counted and that 102 levels of objects are within the limit.
    Outputs ok = parse(nested, "[[[[{{\"");
    EXPECT_EQ(0, ok.rc) << ok.printed;
    EXPECT_EQ("[[[[{{\"", ok.rf.get<std::string>("name"));

    // An escaped quote inside a text does not end it: what follows the
    // text is counted again, however many escapes precede it.
    for (const std::string text : {R"(\")", R"(\\\")", R"(a\\\"b\\)"}) {
        SCOPED_TRACE(text);
        Outputs past = parse(R"({"a":")" + text + R"(","b":)" + std::string(300, '[') + std::string(300, ']') + "}");
        EXPECT_EQ(-1, past.rc);
        EXPECT_TRUE(one_log_line(past.printed, "nesting too deep")) << past.printed;
    }
}

// A reply's tree costs many times its bytes: one holding more values (its
// members and elements) than the limit is refused with the reply-limit code
// before any tree is built. Brackets and commas inside texts are no values.
TEST(ParseJson, RepliesPastTheValueLimitAreRefusedBeforeTheTree) {
    // The limit is read from the tunables, so the cases follow whatever value they hold.
    const std::size_t limit = sl::tunables().json_value_limit;
    // The root, "remotefunction", "name", "output", "items": five values
    // besides the items.
    const auto listing = [](std::size_t items, const std::string& element) {
        // Each element is one value: with a limit of 1000, for example, 995 items make exactly
        // 1000 values and are read, while 996 make 1001 and are refused.
        std::string reply = R"({"remotefunction":{"name":"L","output":{"items":[)";
        for (std::size_t i = 0; i < items; ++i) reply += (i ? "," : "") + element;
        return reply + "]}}}";
    };
    struct Case {
        const char* what;
        std::string reply;
        int rc;
        std::size_t items;  // read back when accepted
    } cases[] = {
        {"at the limit", listing(limit - 5, "\"1\""), 0, limit - 5},
        {"one past it", listing(limit - 4, "\"1\""), sl::kReplyLimitCode, 0},
        {"far past it, in small objects", listing(limit, R"({"a":"1","b":"2"})"), sl::kReplyLimitCode, 0},
        {"commas and brackets inside texts", listing(100, "\"" + std::string(limit, ',') + "[{\""), 0, 100},
        // Every value after a text holding an escaped quote still counts.
        {"past it after an escaped quote", listing(limit - 4, R"("\"")"), sl::kReplyLimitCode, 0},
    };
    // "Far past" holds limit objects of three values each (the object and its two members), 3 ×
    // limit + 5 in all. In the comma case, 100 texts each hold limit commas, so the reply is far
    // larger in bytes than the limit yet has only 105 values and is read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outputs o = parse(c.reply, "L");
        EXPECT_EQ(c.rc, o.rc);
        // Nothing of a refused reply reaches the caller.
        EXPECT_EQ(c.rc != 0, o.rf.count("marker") == 1);
        if (c.rc == 0) {
            std::vector<std::string> items;
            // Reading the items back shows that the accepted reply arrived whole, each string
            // element one entry.
            EXPECT_EQ(0, ParseJsonResult(o.rf, items));
            EXPECT_EQ(c.items, items.size());
        } else {
            // The one log line names the value count as the reason.
            EXPECT_TRUE(one_log_line(o.printed, "values")) << o.printed;
        }
    }
}

TEST(ParseJson, TreeIsTheRemoteFunctionObject) {
    // ptree keeps each value as text, so a number, true and null come back in their literal
    // spellings; the tree is the remotefunction object itself, so paths start below it.
    Outputs o = parse(R"({"remotefunction":{"name":"Q","output":{"Width":1920,"on":true,"x":null}}})", "Q");
    ASSERT_EQ(0, o.rc);
    EXPECT_EQ("1920", o.rf.get<std::string>("output.Width"));
    EXPECT_EQ("true", o.rf.get<std::string>("output.on"));
    EXPECT_EQ("null", o.rf.get<std::string>("output.x"));
    EXPECT_EQ("Q", o.rf.get<std::string>("name"));
}

TEST(RecordReader, FoldsKeysAndKeepsOldEntries) {
    FieldMap rec{{"old", "1"}, {"volume", "0"}};
    ptree rf = rf_of(
        R"({"remotefunction":{"networkdevice":"eth0","verificationcode":"vc","output":{"Volume":5,"volume":7,"List":[1,2],"Obj":{"a":1},"Name":"Ä"}}})");
    // Output keys are lowercased, and when two fold together the later wins ("Volume" 5 then
    // "volume" 7 leave 7). Arrays and objects become "", networkdevice and verificationcode are
    // copied from remotefunction, and entries the reply lacks, like "old", stay.
    EXPECT_EQ(0, ParseJsonResult(rf, rec));
    EXPECT_EQ((FieldMap{{"old", "1"}, {"volume", "7"}, {"list", ""}, {"obj", ""},
                        {"name", "\xC3\x84"}, {"networkdevice", "eth0"}, {"verificationcode", "vc"}}),
              rec);

    // A second reply into the same record: the union, later values winning.
    EXPECT_EQ(0, ParseJsonResult(rf_of(R"({"remotefunction":{"output":{"volume":"9","new":"n"}}})"), rec));
    EXPECT_EQ("9", rec["volume"]);
    EXPECT_EQ("n", rec["new"]);
    EXPECT_EQ("eth0", rec["networkdevice"]);
}

TEST(RecordReader, ErrorAndEmptyTrees) {
    FieldMap rec;
    // An error object's code is returned and the record is left as it was.
    EXPECT_EQ(12, ParseJsonResult(rf_of(R"({"remotefunction":{"error":{"code":12}}})"), rec));
    // An empty tree is no failure: 0, with nothing added.
    EXPECT_EQ(0, ParseJsonResult(ptree(), rec));
    EXPECT_TRUE(rec.empty());
    sltest::capture_log();
    // An error without a code gives -1 and is logged.
    EXPECT_EQ(-1, ParseJsonResult(rf_of(R"({"remotefunction":{"error":{"mesg":"x"}}})"), rec));
    EXPECT_FALSE(sltest::captured_log().empty());

    // An error reply with code 0 is a failure and leaves the caller's empty
    // tree: readers see nothing; read directly, its code 0 is a failure too.
    ptree empty;
    std::string m, c;
    bool refused = false;
    // ParseJson takes the code-0 refusal as a failure and a refusal, and leaves `empty` as it was.
    ASSERT_EQ(-1, ParseJson(R"({"remotefunction":{"name":"X","error":{"code":0,"mesg":"m"}}})", "X", empty, m,
                            c, refused));
    EXPECT_TRUE(refused);
    EXPECT_EQ(-1, ParseJsonResult(rf_of(R"({"remotefunction":{"error":{"code":0}}})"), rec));
    // The record reader reads that untouched empty tree as 0 and adds nothing, so only ParseJson's
    // -1 reports this failure.
    EXPECT_EQ(0, ParseJsonResult(empty, rec));
    EXPECT_TRUE(rec.empty());
    FontQueryResult fonts;
    // Unlike the record reader, the font reader gives -1 on an empty tree.
    EXPECT_EQ(-1, ParseJsonResult(empty, fonts));
}

TEST(TwoRecordReader, GpsGoesToPosition) {
    FieldMap rec, pos;
    ptree rf = rf_of(
        R"({"remotefunction":{"networkdevice":"wlan0","verificationcode":"v","output":{"Name":"c1","GPS":{"Lat":"1.5","LNG":"2"},"Temp":30}}})");
    // GPS members, lowercased, go to pos and the other output members to rec; networkdevice is
    // copied but verificationcode is not, unlike with the one-record reader.
    EXPECT_EQ(0, ParseJsonResult(rf, rec, pos));
    EXPECT_EQ((FieldMap{{"networkdevice", "wlan0"}, {"name", "c1"}, {"temp", "30"}}), rec);
    EXPECT_EQ((FieldMap{{"lat", "1.5"}, {"lng", "2"}}), pos);
    // With an error, its code is returned.
    EXPECT_EQ(8, ParseJsonResult(rf_of(R"({"remotefunction":{"error":{"code":8}}})"), rec, pos));
}

TEST(TextListReader, Cases) {
    struct Case {
        const char* what;
        std::string reply;
        int rc;
        std::vector<std::string> expected;
    } cases[] = {
        {"items", R"({"remotefunction":{"networkdevice":"e","output":{"items":["a",2,"c"]}}})", 0,
         {"pre", "a", "2", "c"}},
        {"object items", R"({"remotefunction":{"output":{"items":[{"x":1},{"y":2}]}}})", 0,
         {"pre", "", ""}},
        {"error", R"({"remotefunction":{"networkdevice":"e","error":{"code":5}}})", 5, {"pre"}},
        {"neither", R"({"remotefunction":{"networkdevice":"e","verificationcode":"v"}})", 0,
         {"pre", "e", "v"}},
        {"no items", R"({"remotefunction":{"output":{"other":1}}})", -1, {"pre"}},
    };
    // The reader appends to the list ("pre" stays first), turning numbers into text and objects
    // into "". Given an error, it returns the code and adds nothing; with neither output nor
    // error, it appends networkdevice then verificationcode; an output without items gives -1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> list{"pre"};
        sltest::capture_log();
        EXPECT_EQ(c.rc, ParseJsonResult(rf_of(c.reply), list));
        // Drains the capture; what the reader logged is not checked here.
        sltest::captured_log();
        EXPECT_EQ(c.expected, list);
    }
}

TEST(RecordListReader, Cases) {
    struct Case {
        const char* what;
        std::string reply, key;
        int rc;
        FieldMapList expected;
    } cases[] = {
        {"items", R"({"remotefunction":{"output":{"items":[{"Name":"a","Size":1},{}, 7]}}})",
         "items", 0, {{{"name", "a"}, {"size", "1"}}, {}, {}}},
        {"dotted key", R"({"remotefunction":{"output":{"a":{"list":[{"K":"v"}]}}}})", "a.list", 0,
         {{{"k", "v"}}}},
        {"output without key", R"({"remotefunction":{"output":{"x":1}}})", "items", -1, {}},
        {"no output, error", R"({"remotefunction":{"error":{"code":4}}})", "items", 0, {}},
    };
    // Each object element becomes one record with lowercased keys, while an empty object and a
    // non-object (7) both give an empty record. The key is a path below output ("a.list"); an
    // output without it gives -1, while an error reply without output gives 0 and no records, not
    // the error's code.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FieldMapList list;
        sltest::capture_log();
        EXPECT_EQ(c.rc, ParseJsonResult(rf_of(c.reply), list, c.key));
        sltest::captured_log();
        EXPECT_EQ(c.expected, list);
    }
}

TEST(FontReader, Layout) {
    FontQueryResult fonts;
    // The preset "other" entry stays, so the reader's two keys join it: three in all.
    fonts["other"] = {};
    ptree rf = rf_of(R"({"remotefunction":{"output":{
        "systemfont":[{"Arial":[{"Name":"arial","Size":"10"}],"Mono":[{"Name":"mono"}]}],
        "customfont":[]}}})");
    ASSERT_EQ(0, ParseJsonResult(rf, fonts));
    ASSERT_EQ(3u, fonts.size());
    ASSERT_EQ(1u, fonts["systemfont"].size());
    // systemfont's single element is one object; each of its members becomes one map from a
    // lowercased name to a list in which every member of the font's objects is a one-entry record
    // of its own, so Arial's Name and Size give two records.
    const auto& inner = fonts["systemfont"][0];
    ASSERT_EQ(2u, inner.size());
    EXPECT_EQ((std::map<std::string, FieldMapList>{
                  {"arial", FieldMapList{{{"name", "arial"}}, {{"size", "10"}}}}}),
              inner[0]);
    EXPECT_EQ((std::map<std::string, FieldMapList>{{"mono", FieldMapList{{{"name", "mono"}}}}}),
              inner[1]);
    // An empty array still creates its key, holding no elements.
    EXPECT_TRUE(fonts["customfont"].empty());

    // Without customfont: systemfont already replaced, then -1.
    FontQueryResult partial;
    sltest::capture_log();
    // The reader fails on the missing customfont after filling systemfont, and logs it; the partly
    // filled result stays with the caller.
    EXPECT_EQ(-1, ParseJsonResult(rf_of(R"({"remotefunction":{"output":{"systemfont":[{}]}}})"), partial));
    EXPECT_FALSE(sltest::captured_log().empty());
    EXPECT_EQ(1u, partial["systemfont"].size());
    EXPECT_EQ(0u, partial.count("customfont"));
}

}  // namespace
