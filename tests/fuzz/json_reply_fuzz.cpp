// The JSON reply parser and its readers over any reply a controller (or
// anything answering at its address) may send, the setting-word reader over
// every value read, and the log masking over the reply and over secrets that
// the input supplies.
#include "fuzz_check.h"

#include "protocol/HttpClient.h"
#include "protocol/JsonParse.h"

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

    // Read as the answer to one remote function; the same text can never
    // also answer another.
    ptree rf;
    std::string message, code;
    bool refused = false;
    std::string why;
    const int status = ParseJson(reply, "GetProperty", rf, message, code, refused, &why);
    if (status == 0 || refused) {
        ptree other;
        std::string otherMessage, otherCode;
        bool otherRefused = false;
        FUZZ_CHECK(ParseJson(reply, "FindFile", other, otherMessage, otherCode, otherRefused, &why) == -1);
        FUZZ_CHECK(!otherRefused);
    }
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
    const std::string token = without(reply, "/\\\" \t\n\v\f\r");
    const std::string url = "http://h/;stok=" + token + "/ds";
    FUZZ_CHECK(sl::mask_secrets(url) == (token.empty() ? url : "http://h/;stok=***/ds"));
    return 0;
}
