// The JSON reply parser and its readers over any reply a controller (or
// anything answering at its address) may send, the setting-word reader over
// every value read, the log line over the reply as it stands, and the log
// masking over the reply and over secrets that the input supplies.
#include "fuzz_check.h"

#include "protocol/HttpClient.h"
#include "protocol/JsonParse.h"
#include "protocol/LogWriter.h"
#include "protocol/Utf8.h"

namespace {

void check_words(const FieldMap& fields) {
    for (const auto& kv : fields) {
        const int n = tstring2int(kv.second);
        FUZZ_CHECK(n >= -1 && n <= 8);
    }
}

// The input with the characters taken out that would end a JSON string or a
// ";stok=" token early, so that the expected masked text is known.
std::string without(const std::string& text, const std::string& drop) {
    std::string out;
    for (char c : text)
        if (drop.find(c) == std::string::npos) out += c;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);

    // Read as the answer to one remote function. A success can never also
    // answer another; a refusal can only be the same refusal of another
    // (when it names no function) or none of its. Whatever is read is
    // UTF-8.
    ptree rf;
    std::string message, code;
    bool refused = false;
    std::string why;
    const int status = ParseJson(reply, "GetProperty", rf, message, code, refused, &why);
    if (status == 0 || refused) {
        FUZZ_CHECK(sl::utf8_ok(reply));
        ptree other;
        std::string otherMessage, otherCode;
        bool otherRefused = false;
        const int otherStatus = ParseJson(reply, "FindFile", other, otherMessage, otherCode, otherRefused, &why);
        if (status == 0) {
            FUZZ_CHECK(otherStatus == -1 && !otherRefused);
        } else {
            FUZZ_CHECK(status != 0);
            FUZZ_CHECK((otherRefused && otherStatus == status && otherMessage == message) ||
                       (!otherRefused && otherStatus == -1));
        }
    }

    // A log line holds the text as one line, with nothing a terminal acts
    // on and nothing that is not UTF-8.
    const std::string line = sl::one_line(reply);
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    FUZZ_CHECK(sl::utf8_ok(line));
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    }
    // Nor a character a reader acts on: C1 controls, line and paragraph
    // separators, bidirectional controls.
    FUZZ_CHECK(sl::utf8_each(line, [](char32_t c) {
        return !(c >= 0x80 && c <= 0x9F) && c != 0x061C && c != 0x200E && c != 0x200F &&
               !(c >= 0x2028 && c <= 0x202E) && !(c >= 0x2066 && c <= 0x2069);
    }));
    if (status == 0) {
        std::vector<std::string> list;
        ParseJsonResult(rf, list);
        FieldMap fields;
        ParseJsonResult(rf, fields);
        check_words(fields);
        FieldMap more, position;
        ParseJsonResult(rf, more, position);
        check_words(more);
        for (const char* key : {"items", "sensorList"}) {
            FieldMapList records;
            ParseJsonResult(rf, records, key);
            for (const FieldMap& r : records) check_words(r);
        }
        FontQueryResult fonts;
        ParseJsonResult(rf, fonts);
    }

    // Masking keeps no secret value: a password (a string value) and a
    // session token leave nothing of themselves in the log line, whatever
    // their characters.
    (void)sl::mask_secrets(reply);
    const std::string secret = without(reply, "\"\\");
    FUZZ_CHECK(sl::mask_secrets("{\"Password\" : \"" + secret + "\",\"x\":1}") ==
               "{\"Password\" : \"***\",\"x\":1}");
    // Also under a key spelled with escapes, as a reader decodes it.
    FUZZ_CHECK(sl::mask_secrets("{\"\\u0073ession\\u0049D\":\"" + secret + "\"}") ==
               "{\"\\u0073ession\\u0049D\":\"***\"}");
    const std::string token = without(reply, "/\\\" \t\n\v\f\r");
    const std::string url = "http://h/;stok=" + token + "/ds";
    FUZZ_CHECK(sl::mask_secrets(url) == (token.empty() ? url : "http://h/;stok=***/ds"));
    return 0;
}
