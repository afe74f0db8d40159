#include "protocol/JsonParse.h"

#include "protocol/Utf8.h"

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <streambuf>

#include <boost/property_tree/json_parser.hpp>

#include "protocol/HttpClient.h"
#include "protocol/Tunables.h"

namespace pt = boost::property_tree;

namespace {

ptree::path_type dotted(const std::string& key) { return ptree::path_type(key, '.'); }

// Puts every entry of the record by path: "a.b" walks to (or appends) the
// object a and sets its member b; an existing member has its value replaced.
void put_fields(ptree& target, const FieldMap& fields) {
    for (const auto& kv : fields) target.put(dotted(kv.first), kv.second);
}

ptree object_of(const FieldMap& fields) {
    ptree obj;
    put_fields(obj, fields);
    return obj;
}

ptree array_of(const std::vector<std::string>& list) {
    ptree arr;
    for (const auto& text : list) arr.push_back(ptree::value_type("", ptree(text)));
    return arr;
}

ptree array_of(const FieldMapList& list) {
    ptree arr;
    for (const auto& rec : list) arr.push_back(ptree::value_type("", object_of(rec)));
    return arr;
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A property-tree failure as one log line, its reason in it.
int report(const char* what, const pt::ptree_error& e) {
    log(std::string(what) + ": " + e.what());
    return -1;
}

// The property-tree JSON reader descends recursively, one stack frame chain
// per nesting level, so a reply of a few kilobytes of "[" (one UDP datagram
// is enough) would exhaust the stack and take the host down. Controller
// replies nest a handful of levels; anything deeper than this is refused as
// unreadable before the reader sees it.
const int kMaxReplyDepth = 256;

// The reply read in place: a stream over its bytes that copies none of them
// (a reply may be megabytes).
class ReplyView : public std::streambuf {
public:
    explicit ReplyView(const std::string& text) {
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

enum class Shape { Fine, TooDeep, TooManyValues };

// One pass over the text, outside its strings: the nesting depth, and an
// upper bound on the values its tree would hold. Every member or element
// is preceded by its container's opening bracket (the first) or by a comma
// (the others), so the root plus the commas plus the opening brackets bound
// the tree's entries, whatever the text holds.
Shape reply_shape(const std::string& text) {
    const std::size_t valueLimit = sl::tunables().json_value_limit;
    std::size_t values = 1;
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxReplyDepth) return Shape::TooDeep;
            if (++values > valueLimit) return Shape::TooManyValues;
        } else if (c == ',') {
            if (++values > valueLimit) return Shape::TooManyValues;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return Shape::Fine;
}

std::string trace_code() { return std::to_string(std::rand() % 999999 + 100000); }

// The parts shared by the three envelopes, up to and including "tracecode".
void put_remotefunction(ptree& env, const std::string& name, const std::string& fingerprint,
                        const std::string& signature, const std::string* signatureCode) {
    if (!fingerprint.empty()) env.put("protocol.remotefunction.fingerprint", fingerprint);
    if (!signature.empty()) env.put("protocol.remotefunction.signature", signature);
    if (signatureCode && !signature.empty())
        env.put("protocol.remotefunction.signaturecode", *signatureCode);
    env.put("protocol.remotefunction.name", name);
    env.put("protocol.remotefunction.tracecode", trace_code());
}

void put_header(ptree& env) {
    env.put("protocol.name", std::string("QZ-COM2"));
    env.put("protocol.version", std::string("1.0"));
}

// One record of a member's children: lower-cased name -> value text.
void copy_members(const ptree& node, FieldMap& into) {
    for (const auto& m : node) into[lower(m.first)] = m.second.data();
}

FontQueryResult::mapped_type font_list(const ptree& arr) {
    FontQueryResult::mapped_type outer;
    for (const auto& element : arr) {
        std::vector<std::map<std::string, FieldMapList>> inner;
        for (const auto& member : element.second) {
            const std::string key = lower(member.first);
            for (const auto& item : member.second) {
                FieldMapList entries;
                for (const auto& field : item.second) {
                    FieldMap one;
                    one[lower(field.first)] = field.second.data();
                    entries.push_back(one);
                }
                std::map<std::string, FieldMapList> rec;
                rec[key] = entries;
                inner.push_back(rec);
            }
        }
        outer.push_back(inner);
    }
    return outer;
}

}  // namespace

// ---------------------------------------------------------------------------
// Input builders
// ---------------------------------------------------------------------------

ptree GenerateInput(const FieldMap& fields) { return object_of(fields); }

ptree GenerateInput(const std::vector<std::string>& list, std::string key) {
    ptree input;
    input.push_back(ptree::value_type(key, array_of(list)));
    return input;
}

ptree GenerateInput(const std::vector<std::string>& list1,
                    const std::vector<std::string>& list2, const FieldMap& fields,
                    std::string key1, std::string key2) {
    ptree input = object_of(fields);
    input.push_back(ptree::value_type(key1, array_of(list1)));
    input.push_back(ptree::value_type(key2, array_of(list2)));
    return input;
}

ptree GenerateInput(const FieldMapList& list, std::string key) {
    ptree input;
    input.push_back(ptree::value_type(key, array_of(list)));
    return input;
}

ptree GenerateInput(const FieldMap& fields, const FieldMapList& list, std::string key) {
    ptree input;
    input.push_back(ptree::value_type(key, array_of(list)));
    for (const auto& kv : fields) input.push_back(ptree::value_type(kv.first, ptree(kv.second)));
    return input;
}

ptree GenerateInput(const FieldMap& fields, const FieldMapList& outer,
                    const FieldMapList& inner, std::string outerKey, std::string innerKey) {
    const ptree innerArray = array_of(inner);
    ptree outerArray;
    for (const auto& rec : outer) {
        ptree obj = object_of(rec);
        obj.push_back(ptree::value_type(innerKey, innerArray));
        outerArray.push_back(ptree::value_type("", obj));
    }
    ptree input;
    input.push_back(ptree::value_type(outerKey, outerArray));
    put_fields(input, fields);
    return input;
}

ptree GenerateInput(const FieldMap& fields, const FieldMap& sub, std::string /*name*/,
                    std::string key, bool keyIsPath) {
    ptree input;
    if (keyIsPath)
        input.add_child(dotted(key), object_of(sub));
    else
        input.push_back(ptree::value_type(key, object_of(sub)));
    put_fields(input, fields);
    return input;
}

// ---------------------------------------------------------------------------
// Envelopes
// ---------------------------------------------------------------------------

ptree GenerateProtocol(const std::string& name, const ptree& input,
                       const std::string& fingerprint, const std::string& signature) {
    ptree env;
    put_header(env);
    put_remotefunction(env, name, fingerprint, signature, nullptr);
    env.get_child("protocol.remotefunction").push_back(ptree::value_type("input", input));
    return env;
}

ptree GenerateProtocolSimple(const std::string& name, const std::string& fingerprint,
                             const std::string& signature) {
    ptree env;
    put_header(env);
    put_remotefunction(env, name, fingerprint, signature, nullptr);
    return env;
}

ptree GenerateProtocolForDevice(const std::string& name, const ptree& input,
                                const std::string& targetPid,
                                const std::string& targetBarcode,
                                const std::string& fingerprint,
                                const std::string& signature,
                                const std::string& signatureCode) {
    ptree env;
    put_header(env);
    if (!targetPid.empty()) env.put("protocol.targetpid", lower(targetPid));
    if (!targetBarcode.empty()) env.put("protocol.targetbarcode", targetBarcode);
    put_remotefunction(env, name, fingerprint, signature, &signatureCode);
    env.get_child("protocol.remotefunction").push_back(ptree::value_type("input", input));
    return env;
}

ptree GenerateProtocolSerial(const std::string& name, const ptree& input) {
    ptree env;
    env.put("name", name);
    env.push_back(ptree::value_type("input", input));
    return env;
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

int GenerateJson(const ptree& tree, std::string& text) {
    try {
        std::ostringstream out;
        pt::write_json(out, tree, false);
        // The writer escapes controls but copies every other byte as it is:
        // a text that is not UTF-8 would make a body no JSON parser takes.
        if (!sl::utf8_ok(out.str()))
            throw pt::json_parser_error("a text of the request is not valid UTF-8", "", 0);
        text = out.str();
        return 0;
    } catch (const pt::ptree_error& e) {
        return report("request not written", e);
    }
}

// ---------------------------------------------------------------------------
// Reply parser
// ---------------------------------------------------------------------------

namespace {

// The status of a controller's refusal: its code, or -1 for a code of 0, so
// that a refusal never reads as a success.
int refusal_code(int code) { return code != 0 ? code : -1; }

// The members of "remotefunction" that the reader and its readers take.
const char* const kReadMembers[] = {"name", "verificationcode", "error", "output", "networkdevice"};

// True when an object at or below `node` holds two members of one name.
// (Array elements have no name; the tree cannot tell them from members
// named "", which are never read.) The depth is bounded by reply_shape.
bool repeats_a_member(const ptree& node) {
    std::vector<const std::string*> names;
    names.reserve(node.size());
    for (const auto& member : node) {
        if (!member.first.empty()) names.push_back(&member.first);
        if (!member.second.empty() && repeats_a_member(member.second)) return true;
    }
    std::sort(names.begin(), names.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    return std::adjacent_find(names.begin(), names.end(), [](const std::string* a, const std::string* b) {
               return *a == *b;
           }) != names.end();
}

// At most the first 40 bytes of a text from a reply, for a log line.
std::string quoted(const std::string& text) {
    return "\"" + (text.size() <= 40 ? text : text.substr(0, 40) + "...") + "\"";
}

// Why `root` is no answer to the request `function`; empty when it is one.
std::string not_an_answer(const ptree& root, const std::string& function) {
    const std::size_t envelopes = root.count("remotefunction");
    if (envelopes == 0) return "no \"remotefunction\"";
    if (envelopes > 1) return "\"remotefunction\" repeated";
    const ptree& rf = root.find("remotefunction")->second;
    for (const char* key : kReadMembers)
        if (rf.count(key) > 1) return quoted(key) + " repeated";
    if (const auto error = rf.get_child_optional("error"))
        for (const char* key : {"code", "mesg"})
            if (error->count(key) > 1) return "\"error\" with " + quoted(key) + " repeated";
    if (const auto output = rf.get_child_optional("output"))
        if (repeats_a_member(*output)) return "\"output\" with a member repeated";
    // A refusal needs no name to be one: a controller may refuse without
    // naming what it refuses, and a refusal can only make a call fail. One
    // that names another function is that function's, not this request's.
    // A success must name the function it answers.
    const auto name = rf.get_child_optional("name");
    const bool named = name && !name->data().empty();
    if (!named) return rf.count("error") == 1 ? std::string() : "names no function";
    if (lower(name->data()) != lower(function)) return "answers " + quoted(name->data());
    return std::string();
}

}  // namespace

int ParseJson(const std::string& reply, const std::string& function, ptree& remotefunction,
              std::string& errorMessage, std::string& verificationCode, bool& refused,
              std::string* unreadable) {
    refused = false;
    // The reason goes to the caller's own log line, or into one of its own.
    const auto give_reason = [&](const std::string& why) {
        if (unreadable != nullptr)
            *unreadable = why;
        else
            log("reply to " + function + " not read: " + why);
    };
    try {
        switch (reply_shape(reply)) {
            case Shape::TooDeep:
                give_reason("nesting too deep");
                return -1;
            case Shape::TooManyValues:
                // Refused as a reply past its limit is: its tree would cost
                // many times its bytes.
                give_reason("more than " + std::to_string(sl::tunables().json_value_limit) + " values");
                return sl::kReplyLimitCode;
            case Shape::Fine:
                break;
        }
        // JSON is UTF-8. The property-tree reader checks only the shape of
        // a sequence (it refuses Latin-1), not what it encodes: overlong
        // forms, encoded surrogates and code points past U+10FFFF would
        // reach the host's records as they are.
        if (!sl::utf8_ok(reply)) {
            give_reason("not valid UTF-8");
            return -1;
        }
        ptree root;
        ReplyView view(reply);
        std::istream in(&view);
        pt::read_json(in, root);

        const std::string why = not_an_answer(root, function);
        if (!why.empty()) {
            give_reason(why);
            return -1;
        }
        ptree& rf = root.find("remotefunction")->second;
        const auto code = rf.get_child_optional("verificationcode");
        if (const auto error = rf.get_child_optional("error")) {
            // Both read before anything is given back: a refusal without its
            // message or with a code that is no number is no refusal.
            std::string message = error->get<std::string>("mesg");
            const int status = error->get<int>("code");
            errorMessage.swap(message);
            if (code) verificationCode = code->data();
            refused = true;
            return refusal_code(status);
        }
        if (code) verificationCode = code->data();
        // Moved out, not copied: the tree is held once.
        remotefunction.swap(rf);
        return 0;
    } catch (const pt::ptree_error& e) {
        give_reason(e.what());
        return -1;
    }
}

int ParseJsonResult(const ptree& rf, std::vector<std::string>& list) {
    try {
        if (rf.get_child_optional("output")) {
            for (const auto& item : rf.get_child("output.items")) list.push_back(item.second.data());
            return 0;
        }
        if (rf.get_child_optional("error")) return refusal_code(rf.get<int>("error.code"));
        if (auto nd = rf.get_child_optional("networkdevice")) list.push_back(nd->data());
        if (auto vc = rf.get_child_optional("verificationcode")) list.push_back(vc->data());
        return 0;
    } catch (const pt::ptree_error& e) {
        return report("reply not read", e);
    }
}

int ParseJsonResult(const ptree& rf, FieldMap& fields) {
    try {
        if (auto nd = rf.get_child_optional("networkdevice")) fields["networkdevice"] = nd->data();
        if (auto vc = rf.get_child_optional("verificationcode"))
            fields["verificationcode"] = vc->data();
        if (auto out = rf.get_child_optional("output")) {
            copy_members(*out, fields);
            return 0;
        }
        if (rf.get_child_optional("error")) return refusal_code(rf.get<int>("error.code"));
        return 0;
    } catch (const pt::ptree_error& e) {
        return report("reply not read", e);
    }
}

int ParseJsonResult(const ptree& rf, FieldMap& fields, FieldMap& position) {
    try {
        if (auto nd = rf.get_child_optional("networkdevice")) fields["networkdevice"] = nd->data();
        if (auto out = rf.get_child_optional("output")) {
            for (const auto& m : *out) {
                const std::string key = lower(m.first);
                if (key == "gps")
                    copy_members(m.second, position);
                else
                    fields[key] = m.second.data();
            }
            return 0;
        }
        if (rf.get_child_optional("error")) return refusal_code(rf.get<int>("error.code"));
        return 0;
    } catch (const pt::ptree_error& e) {
        return report("reply not read", e);
    }
}

int ParseJsonResult(const ptree& rf, FieldMapList& list, std::string key) {
    try {
        if (rf.get_child_optional("output")) {
            for (const auto& element : rf.get_child(dotted("output." + key))) {
                FieldMap rec;
                copy_members(element.second, rec);
                list.push_back(rec);
            }
        }
        return 0;
    } catch (const pt::ptree_error& e) {
        return report("reply not read", e);
    }
}

int ParseJsonResult(const ptree& rf, FontQueryResult& fonts) {
    try {
        if (!rf.get_child_optional("output")) return -1;
        fonts["systemfont"] = font_list(rf.get_child("output.systemfont"));
        fonts["customfont"] = font_list(rf.get_child("output.customfont"));
        return 0;
    } catch (const pt::ptree_error& e) {
        return report("reply not read", e);
    }
}

// ---------------------------------------------------------------------------
// Setting words and text helpers
// ---------------------------------------------------------------------------

int tstring2int(std::string word) {
    struct Row {
        int number;
        std::vector<const char*> words;
    };
    static const Row table[] = {
        {0, {"0", "0x00", "system", "off", "false", "unlock", "dhcp", "lcd", "normal", "client"}},
        {1,
         {"1", "0x01", "0xff", "custom", "on", "true", "lock", "static", "dvi", "hdmi", "server",
          "sync", "discrete"}},
        {2, {"2", "0x02", "auto", "cloud", "combined"}},
        {3, {"3", "0x03", "vnkproxy"}},
        {4, {"4", "0x04", "servertls"}},
        {5, {"5", "0x05", "cloudtls"}},
        {6, {"6", "0x06"}},
        {7, {"7", "0x07"}},
        {8, {"8", "0x08"}},
    };
    const std::string w = lower(std::move(word));
    for (const auto& row : table)
        for (const char* candidate : row.words)
            if (w == candidate) return row.number;
    return -1;
}

std::string tstr2fixlentstr(std::string text) {
    if (text.size() >= 2) return text;
    return std::string(2 - text.size(), '0') + text;
}

std::string tstring2string(const std::string& text) { return text; }

std::string string2tstring(const std::string& text) { return text; }

std::string short2hex(unsigned short value) {
    std::ostringstream out;
    out << std::hex << std::nouppercase << std::setw(4) << std::setfill('0') << value;
    return out.str();
}

unsigned short hex2short(std::string text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    unsigned long value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = value * 16 + static_cast<unsigned long>(digit);
        if (value > 0xFFFF) value = 0x10000;  // saturate; the result is clamped below
    }
    return static_cast<unsigned short>(value > 0xFFFF ? 0xFFFF : value);
}

std::string str2hex(std::string text) { return text; }

std::string hex2str(std::string text) { return text; }
