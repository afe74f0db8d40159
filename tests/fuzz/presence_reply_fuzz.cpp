// The controller's "FindFile" reply as the transfer reads it: the reply
// parser, the records of "items", then the one presence reader. A file
// counts as held only with a record that names it and a size that reads as
// a non-negative number; nothing the reply holds may throw.
#include "fuzz_check.h"

#include "protocol/JsonParse.h"
#include "protocol/QZPostFunc.h"

namespace {

std::string bare(const std::string& name) {
    return !name.empty() && name[0] == '/' ? name.substr(1) : name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sl::fuzz::Input in(data, size);
    // The asked name (its length first), then the reply.
    const std::size_t length = static_cast<std::size_t>(in.number(1) % 48);
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += static_cast<char>(in.number(1));
    const std::string reply = in.rest();

    ptree rf;
    std::string message, code, why;
    bool refused = false;
    if (ParseJson(reply, "FindFile", rf, message, code, refused, &why) != 0) return 0;
    FieldMapList found;
    ParseJsonResult(rf, found, "items");

    std::int64_t held = -12345;
    if (sl::held_size(found, name, held)) {
        FUZZ_CHECK(held >= 0);
        bool named = false;
        for (const FieldMap& record : found) {
            const auto it = record.find("filename");
            named = named || (it != record.end() && bare(it->second) == bare(name));
        }
        FUZZ_CHECK(named);
    } else {
        FUZZ_CHECK(held == 0);
    }
    return 0;
}
