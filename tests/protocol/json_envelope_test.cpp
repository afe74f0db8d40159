// Request envelopes, input builders and the wire writer: byte-exact texts.
#include "protocol/JsonParse.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace {

// Runs the writer and returns its text; the EXPECT fails the test on a nonzero return, and the
// text (still empty then) is returned anyway so the caller's comparison shows what differs.
std::string write(const ptree& tree) {
    std::string text;
    EXPECT_EQ(0, GenerateJson(tree, text));
    return text;
}

// Replaces the random trace code by "T" after checking its form and range.
std::string mask_trace(const std::string& text) {
    // Static, so the pattern is compiled once for all calls; group 1 holds the digits of the first
    // "tracecode" member.
    static const std::regex re("\"tracecode\":\"([0-9]+)\"");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, re)) << text;
    // With no match the EXPECT above has already failed; returning the text unmasked lets the
    // caller's comparison print it whole.
    if (m.empty()) return text;
    const long code = std::stol(m[1].str());
    // The bounds follow rand() % 999999 + 100000, as in TraceCodesFollowTheProcessGenerator: the
    // remainder runs from 0 to 999998, so the code runs from 100000 to 1099998.
    EXPECT_GE(code, 100000);
    EXPECT_LE(code, 1099998);
    // The length adds what the range cannot: "00100000" has the value 100000 and passes the
    // bounds, but its eight digits fail here.
    EXPECT_TRUE(m[1].length() == 6 || m[1].length() == 7);
    // regex_replace masks every tracecode member, while the checks above looked only at the first.
    return std::regex_replace(text, re, "\"tracecode\":\"T\"");
}

// The expected request text with its trace code masked; `input` is pasted in as JSON text, so an
// empty input is passed as "\"\"" and a record as its object text.
std::string envelope_input(const std::string& name, const std::string& input) {
    return "{\"protocol\":{\"name\":\"QZ-COM2\",\"version\":\"1.0\",\"remotefunction\":{\"name\":\"" +
           name + "\",\"tracecode\":\"T\",\"input\":" + input + "}}}\n";
}

// The serial form carries no trace code, so input builders are compared byte for byte through it,
// under the function name "F", without masking.
std::string input_text(const ptree& input) {
    return write(GenerateProtocolSerial("F", input));
}

// Empty fingerprint and signature add no members, so remotefunction holds only name, tracecode and
// input, in that order.
TEST(Envelope, WithInputRecord) {
    FieldMap rec{{"a", "1"}};
    const std::string text = write(GenerateProtocol("GetProperty", GenerateInput(rec), "", ""));
    EXPECT_EQ(envelope_input("GetProperty", "{\"a\":\"1\"}"), mask_trace(text));
}

TEST(Envelope, EmptyInputIsEmptyTextAndSimpleHasNoInput) {
    // An input tree with no value and no children is written as the empty text "", not as {}.
    EXPECT_EQ(envelope_input("Play", "\"\""),
              mask_trace(write(GenerateProtocol("Play", ptree(), "", ""))));
    // The simple form writes no input member at all.
    EXPECT_EQ(
        "{\"protocol\":{\"name\":\"QZ-COM2\",\"version\":\"1.0\",\"remotefunction\":{\"name\":"
        "\"GetCode\",\"tracecode\":\"T\"}}}\n",
        mask_trace(write(GenerateProtocolSimple("GetCode", "", ""))));
    // A non-empty fingerprint and signature come first in remotefunction, ahead of name, and this
    // form writes no signaturecode.
    EXPECT_EQ(
        "{\"protocol\":{\"name\":\"QZ-COM2\",\"version\":\"1.0\",\"remotefunction\":{"
        "\"fingerprint\":\"fp\",\"signature\":\"sg\",\"name\":\"X\",\"tracecode\":\"T\"}}}\n",
        mask_trace(write(GenerateProtocolSimple("X", "fp", "sg"))));
}

TEST(Envelope, DeviceForms) {
    // Each row holds the builder's arguments and two expected texts: expected_head goes inside
    // "protocol" before "remotefunction", and expected_rf goes at the start of "remotefunction".
    struct Case {
        const char *pid, *barcode, *fp, *sig, *sigcode, *expected_head, *expected_rf;
    } cases[] = {
        {"ABC12", "BC-9", "", "", "code", "\"targetpid\":\"abc12\",\"targetbarcode\":\"BC-9\",",
         ""},
        {"", "", "", "", "", "", ""},
        {"", "", "f", "s", "", "", "\"fingerprint\":\"f\",\"signature\":\"s\",\"signaturecode\":\"\","},
        {"", "", "f", "", "c", "", "\"fingerprint\":\"f\","},
        {"", "bar", "", "s", "c", "\"targetbarcode\":\"bar\",", "\"signature\":\"s\",\"signaturecode\":\"c\","},
    };
    // The rows show the rules. targetpid is written lowercased (ABC12 as abc12) and targetbarcode
    // as given, each only when non-empty. signaturecode is written exactly when the signature is
    // non-empty, even as "", and is dropped when the signature is empty, even though a code is
    // given.
    for (const auto& c : cases) {
        ptree input = GenerateInput(FieldMap{{"k", "v"}});
        const std::string text = write(
            GenerateProtocolForDevice("SetIP", input, c.pid, c.barcode, c.fp, c.sig, c.sigcode));
        EXPECT_EQ(std::string("{\"protocol\":{\"name\":\"QZ-COM2\",\"version\":\"1.0\",") +
                      c.expected_head + "\"remotefunction\":{" + c.expected_rf +
                      "\"name\":\"SetIP\",\"tracecode\":\"T\",\"input\":{\"k\":\"v\"}}}}\n",
                  mask_trace(text))
            << "pid " << c.pid << " sig " << c.sig;
    }
}

// The serial form is only name and input, with no protocol wrapper and no trace code; an empty
// input is again "".
TEST(Envelope, SerialForm) {
    EXPECT_EQ("{\"name\":\"Reboot\",\"input\":{\"a\":\"5\"}}\n",
              write(GenerateProtocolSerial("Reboot", GenerateInput(FieldMap{{"a", "5"}}))));
    EXPECT_EQ("{\"name\":\"Reboot\",\"input\":\"\"}\n",
              write(GenerateProtocolSerial("Reboot", ptree())));
}

TEST(Envelope, TraceCodesFollowTheProcessGenerator) {
    std::srand(1);  // the state of an unseeded generator
    // The expected codes use the same formula whose range mask_trace checks.
    const int first = std::rand() % 999999 + 100000;
    const int second = std::rand() % 999999 + 100000;
    // Reseeding replays the sequence, so the envelope built first must take the first draw and the
    // one built second the second: each builder call draws once, simple and full forms alike.
    std::srand(1);
    const ptree a = GenerateProtocolSimple("A", "", "");
    const ptree b = GenerateProtocol("B", ptree(), "", "");
    // Read from the tree with get, so no text is written and no masking is needed.
    EXPECT_EQ(std::to_string(first), a.get<std::string>("protocol.remotefunction.tracecode"));
    EXPECT_EQ(std::to_string(second), b.get<std::string>("protocol.remotefunction.tracecode"));
}

// Keys come out sorted, so "a" precedes "b" though "b" is listed first. Dotted keys become nested
// objects at any depth, "5" and "true" stay strings, and an empty record is written as "".
TEST(InputBuilders, RecordByPath) {
    struct Case {
        FieldMap rec;
        const char* expected;
    } cases[] = {
        {{{"b", "2"}, {"a.x", "1"}, {"a.y", "3"}}, "{\"a\":{\"x\":\"1\",\"y\":\"3\"},\"b\":\"2\"}"},
        {{{"n", "5"}, {"t", "true"}}, "{\"n\":\"5\",\"t\":\"true\"}"},
        {{}, "\"\""},
        {{{"p.q.r", "x"}}, "{\"p\":{\"q\":{\"r\":\"x\"}}}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string("{\"name\":\"F\",\"input\":") + c.expected + "}\n",
                  input_text(GenerateInput(c.rec)));
}

TEST(InputBuilders, Lists) {
    const std::vector<std::string> none, two{"x", "y"};
    // An empty list under a key is written as "", not []; the key "a.b" of a list stays one
    // member, not a path.
    EXPECT_EQ("{\"name\":\"F\",\"input\":{\"files\":\"\"}}\n", input_text(GenerateInput(none, "files")));
    EXPECT_EQ("{\"name\":\"F\",\"input\":{\"a.b\":[\"x\",\"y\"]}}\n",
              input_text(GenerateInput(two, "a.b")));

    // This builder writes the record's members first, then the first list under k1 and the second,
    // empty one as "" under k2.
    EXPECT_EQ("{\"name\":\"F\",\"input\":{\"m\":\"1\",\"k1\":[\"x\",\"y\"],\"k2\":\"\"}}\n",
              input_text(GenerateInput(two, none, FieldMap{{"m", "1"}}, "k1", "k2")));

    // A list holding one empty record gives an array holding "", since an empty record is written
    // as the empty text; an empty list gives "".
    EXPECT_EQ("{\"name\":\"F\",\"input\":{\"items\":[\"\"]}}\n",
              input_text(GenerateInput(FieldMapList{FieldMap{}}, "items")));
    EXPECT_EQ("{\"name\":\"F\",\"input\":{\"items\":\"\"}}\n",
              input_text(GenerateInput(FieldMapList{}, "items")));
    // Inside a list element a dotted key does become a path: "b.c" gives {"b":{"c":"2"}}.
    EXPECT_EQ(
        "{\"name\":\"F\",\"input\":{\"items\":[{\"a\":\"1\"},{\"b\":{\"c\":\"2\"}}]}}\n",
        input_text(GenerateInput(FieldMapList{{{"a", "1"}}, {{"b.c", "2"}}}, "items")));
}

TEST(InputBuilders, RecordWithListTakesKeysWhole) {
    // Next to a list, the record's keys are taken whole, so "m.n" stays one member; the list
    // member comes first, then the record's keys in sorted order.
    ptree in = GenerateInput(FieldMap{{"z", "1"}, {"m.n", "2"}}, FieldMapList{{{"a", "1"}}}, "items");
    EXPECT_EQ("{\"name\":\"F\",\"input\":{\"items\":[{\"a\":\"1\"}],\"m.n\":\"2\",\"z\":\"1\"}}\n",
              input_text(in));
}

TEST(InputBuilders, NestedLists) {
    const FieldMapList outer{{{"id", "1"}}, {{"id", "2"}}};
    const FieldMapList inner{{{"v", "a"}}};
    // Each outer element gets the whole inner list under "cells", after its own members. Here the
    // record's "t.u" is split into a path, unlike in RecordWithListTakesKeysWhole, and the "rows"
    // member precedes it.
    ptree in = GenerateInput(FieldMap{{"t.u", "9"}}, outer, inner, "rows", "cells");
    EXPECT_EQ(
        "{\"name\":\"F\",\"input\":{\"rows\":[{\"id\":\"1\",\"cells\":[{\"v\":\"a\"}]},"
        "{\"id\":\"2\",\"cells\":[{\"v\":\"a\"}]}],\"t\":{\"u\":\"9\"}}}\n",
        input_text(in));
}

TEST(InputBuilders, SubRecordUnderPathOrPlainKey) {
    const FieldMap sub{{"x", "1"}};
    const FieldMap rec{{"r", "2"}};
    // With true, "a.b" is a path to nested objects; with false, it is one member named "a.b"; the
    // "Name" argument shows in neither text.
    EXPECT_EQ("{\"name\":\"F\",\"input\":{\"a\":{\"b\":{\"x\":\"1\"}},\"r\":\"2\"}}\n",
              input_text(GenerateInput(rec, sub, "Name", "a.b", true)));
    EXPECT_EQ("{\"name\":\"F\",\"input\":{\"a.b\":{\"x\":\"1\"},\"r\":\"2\"}}\n",
              input_text(GenerateInput(rec, sub, "Name", "a.b", false)));
    // The record's own "a.c" joins the object that the path created.
    EXPECT_EQ("{\"name\":\"F\",\"input\":{\"a\":{\"b\":{\"x\":\"1\"},\"c\":\"3\"}}}\n",
              input_text(GenerateInput(FieldMap{{"a.c", "3"}}, sub, "N", "a.b", true)));
}

TEST(Writer, Escapes) {
    struct Case {
        std::string value, expected;
    } cases[] = {
        {"/programs/a.xml", "\\/programs\\/a.xml"},
        {"say \"hi\"\\", "say \\\"hi\\\"\\\\"},
        {std::string("\b\f\n\r", 4), "\\b\\f\\n\\r"},
        {"\t", "\\t"},
        {std::string("\x01\x1f", 2), "\\u0001\\u001F"},
        {"caf\xC3\xA9 \xE4\xB8\xAD", "caf\xC3\xA9 \xE4\xB8\xAD"},
        {"", ""},
    };
    for (const auto& c : cases) {
        ptree t;
        // put splits paths only at '.', so "k/\"" is one key; the writer escapes '/' and '"' in
        // keys as it does in values.
        t.put("k/\"", c.value);
        EXPECT_EQ("{\"k\\/\\\"\":\"" + c.expected + "\"}\n", write(t)) << c.value;
    }
}

// A JSON text is UTF-8: a request holding anything else, in a value or in
// a key, is not written (and so never sent). Every well-formed character
// goes, the last one (U+10FFFF) included.
TEST(Writer, RefusesTextsThatAreNotUtf8AndKeepsText) {
    const char* refused[] = {
        "\xFF",              // never in UTF-8
        "\x80",              // a continuation byte alone
        "\xE4\xB8",          // a character cut short
        "ok\xE4",            // cut at the end
        "\xC0\xAF",          // "/" in an overlong form
        "\xE0\x80\xAF",      // the same in three bytes
        "\xED\xA0\x80",      // an encoded surrogate (U+D800)
        "\xED\xBF\xBF",      // U+DFFF
        "\xF4\x90\x80\x80",  // above U+10FFFF
    };
    for (const char* bad : refused) {
        SCOPED_TRACE(testing::PrintToString(std::string(bad)));
        // Each refused text is tried once as a value and once as a key, beside a valid "ok"
        // member, so the refusal comes from that text alone.
        for (bool inKey : {false, true}) {
            ptree t;
            t.put("ok", "1");
            // push_back adds the child under the key exactly as given, with none of the path
            // handling that put applies to a key.
            t.push_back(ptree::value_type(inKey ? bad : "k", ptree(inKey ? "v" : bad)));
            // Seeding the output with "previous" shows that a refused write leaves it untouched
            // rather than cleared.
            std::string text = "previous";
            // Capture starts before the call, so the refusal line written by GenerateJson is
            // collected.
            sltest::capture_log();
            EXPECT_EQ(-1, GenerateJson(t, text));
            const std::string printed = sltest::captured_log();
            EXPECT_EQ("previous", text);
            EXPECT_NE(std::string::npos, printed.find("not valid UTF-8")) << printed;
        }
    }
    ptree t;
    // Byte 0x7F goes out unescaped, unlike the control bytes below 0x20 in Writer.Escapes.
    t.put("k", "\xF4\x8F\xBF\xBF \xEF\xBF\xBF \xF0\x9F\x98\x80 \x7F");
    EXPECT_EQ("{\"k\":\"\xF4\x8F\xBF\xBF \xEF\xBF\xBF \xF0\x9F\x98\x80 \x7F\"}\n", write(t));
}

TEST(Writer, RefusesValueBesideMembersAndKeepsText) {
    struct Case {
        FieldMap rec;
    } cases[] = {
        {{{"a", "1"}, {"a.b", "2"}}},
        {{{"", "v"}, {"x", "1"}}},
    };
    // In both records one node gets a value and members at once. "a" holds "1" while "a.b" gives
    // it a child "b", and the empty key sets the input node's own value beside its member "x".
    for (const auto& c : cases) {
        std::string text = "previous";
        sltest::capture_log();
        // GenerateProtocol builds such a tree without complaint; only GenerateJson refuses it.
        const int rc = GenerateJson(GenerateProtocol("F", GenerateInput(c.rec), "", ""), text);
        const std::string printed = sltest::captured_log();
        EXPECT_EQ(-1, rc);
        EXPECT_EQ("previous", text);
        // The reason is part of one log line.
        EXPECT_NE(std::string::npos, printed.find(":request not written: ")) << printed;
        EXPECT_NE(std::string::npos, printed.find("ptree contains data that cannot be represented in JSON format"))
            << printed;
        // The first newline being the last byte means the log holds exactly one line.
        EXPECT_EQ(printed.size() - 1, printed.find('\n')) << printed;
    }
}

}  // namespace
