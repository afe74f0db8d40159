#include "protocol/JsonParse.h"

#include "protocol/Utf8.h"

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <streambuf>
#include <utility>

#include <boost/property_tree/json_parser.hpp>
#include <boost/range/iterator_range.hpp>

#include "protocol/HttpClient.h"
#include "protocol/Tunables.h"

namespace pt = boost::property_tree;

namespace {

ptree::path_type dotted(const std::string& key) { return ptree::path_type(key, '.'); }

// The value of a hexadecimal digit, either case; -1 for any other byte.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

// The members of "remotefunction" that the reader and its readers take,
// and those of "error".
const char* const kReadMembers[] = {"name", "verificationcode", "error", "output", "networkdevice"};
enum ReadMember { kName, kVerificationCode, kError, kOutput, kNetworkDevice, kReadMemberCount };
const char* const kErrorMembers[] = {"code", "mesg"};
enum ErrorMember { kCode, kMesg, kErrorMemberCount };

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

// True when a member's name is "error" in any letter case.
bool error_name(const std::string& key) { return key.size() == 5 && lower(key) == "error"; }

// What decides whether a reply answers a request, taken from its tree or
// from one pass over its text: how often each member the reader takes
// occurs, whether an object inside "output" repeats a member, and the
// texts of the members compared or handed back. The texts are those of
// the first occurrence; a repeated member makes the reply unreadable.
//
// A refusal is also any other member named "error" in any letter case
// where the protocol puts a refusal: at the reply's top ("error", "ERROR"
// beside "remotefunction") or directly in "remotefunction" ("Error"). A
// controller, or anything between it and the library, that puts an error
// there has not done what was asked. Of those the first in the text
// counts, with the first "code" and "mesg" directly inside it when it is
// an object. Deeper down a member so named is no refusal: inside "output"
// it is the record's data (a state's "error" text, an item's error count),
// and elsewhere it is as unread as the rest.
struct Envelope {
    std::size_t envelopes = 0;                   // "remotefunction" at the top
    std::size_t read[kReadMemberCount] = {};     // kReadMembers in it
    std::size_t error_read[kErrorMemberCount] = {};  // kErrorMembers in "error"
    bool output_repeats = false;
    std::string name;                            // "name"
    std::string code;                            // "verificationcode"
    std::string error_text[kErrorMemberCount];   // "code", "mesg" in "error"
    bool other_error = false;                    // an "error" elsewhere
    bool other_has[kErrorMemberCount] = {};      // "code", "mesg" in it
    std::string other_text[kErrorMemberCount];
};

// The first member named "error" in any letter case, in document order, of
// the reply's top `root` or of its "remotefunction" `rf`, except `standard`
// (the "error" of `rf`) itself; null when there is none.
const ptree* other_error_of(const ptree& root, const ptree& rf, const ptree* standard) {
    for (const auto& member : root) {
        if (error_name(member.first)) return &member.second;
        if (&member.second != &rf) continue;
        for (const auto& inner : rf)
            if (&inner.second != standard && error_name(inner.first)) return &inner.second;
    }
    return nullptr;
}

Envelope envelope_of(const ptree& root) {
    Envelope e;
    e.envelopes = root.count("remotefunction");
    if (e.envelopes != 1) return e;
    const ptree& rf = root.find("remotefunction")->second;
    for (int i = 0; i < kReadMemberCount; ++i) e.read[i] = rf.count(kReadMembers[i]);
    if (const auto error = rf.get_child_optional("error"))
        for (int i = 0; i < kErrorMemberCount; ++i) e.error_read[i] = error->count(kErrorMembers[i]);
    if (const auto output = rf.get_child_optional("output")) e.output_repeats = repeats_a_member(*output);
    if (const auto name = rf.get_child_optional("name")) e.name = name->data();
    if (const auto code = rf.get_child_optional("verificationcode")) e.code = code->data();
    const auto standard = rf.get_child_optional("error");
    if (const ptree* other = other_error_of(root, rf, standard ? &*standard : nullptr)) {
        e.other_error = true;
        for (const auto& member : *other)
            for (int i = 0; i < kErrorMemberCount; ++i)
                if (member.first == kErrorMembers[i] && !e.other_has[i]) {
                    e.other_has[i] = true;
                    e.other_text[i] = member.second.data();
                }
    }
    return e;
}

// Why the reply is no answer to the request `function`; empty when it is
// one.
std::string not_an_answer(const Envelope& e, const std::string& function) {
    if (e.envelopes == 0) return "no \"remotefunction\"";
    if (e.envelopes > 1) return "\"remotefunction\" repeated";
    for (int i = 0; i < kReadMemberCount; ++i)
        if (e.read[i] > 1) return quoted(kReadMembers[i]) + " repeated";
    for (int i = 0; i < kErrorMemberCount; ++i)
        if (e.error_read[i] > 1) return "\"error\" with " + quoted(kErrorMembers[i]) + " repeated";
    if (e.output_repeats) return "\"output\" with a member repeated";
    // A refusal needs no name to be one: a controller may refuse without
    // naming what it refuses, and a refusal can only make a call fail. One
    // that names another function is that function's, not this request's.
    // A success must name the function it answers.
    const bool named = e.read[kName] > 0 && !e.name.empty();
    if (!named) return e.read[kError] == 1 || e.other_error ? std::string() : "names no function";
    if (lower(e.name) != lower(function)) return "answers " + quoted(e.name);
    return std::string();
}

// A refusal's status and message, from its "error" member: both read before
// anything is given back, since a refusal without its message or with a
// code that is no number is no refusal (the property-tree readers throw).
int take_refusal(const ptree& error, const Envelope& e, std::string& errorMessage,
                 std::string& verificationCode, bool& refused) {
    std::string message = error.get<std::string>("mesg");
    const int status = error.get<int>("code");
    errorMessage.swap(message);
    if (e.read[kVerificationCode] > 0) verificationCode = e.code;
    refused = true;
    return refusal_code(status);
}

// A refusal by an "error" elsewhere than in "remotefunction": its "code"
// when that reads as an integer other than 0, else -1; its "mesg" when it
// has one. It can only fail the call, so nothing in it has to be whole.
int take_other_refusal(const Envelope& e, std::string& errorMessage, std::string& verificationCode,
                       bool& refused) {
    int status = -1;
    if (e.other_has[kCode])
        if (const auto code = ptree(e.other_text[kCode]).get_value_optional<int>()) status = refusal_code(*code);
    if (e.other_has[kMesg]) errorMessage = e.other_text[kMesg];
    if (e.read[kVerificationCode] > 0) verificationCode = e.code;
    refused = true;
    return status;
}

typedef std::function<void(const std::string&)> Reason;

// The checks made before a text is parsed: 0 when it may be, else the
// status it is refused with (its reason given).
int refused_unparsed(const std::string& reply, const Reason& give_reason) {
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
    // JSON is UTF-8. The property-tree reader checks only the shape of a
    // sequence (it refuses Latin-1), not what it encodes: overlong forms,
    // encoded surrogates and code points past U+10FFFF would reach the
    // host's records as they are.
    if (!sl::utf8_ok(reply)) {
        give_reason("not valid UTF-8");
        return -1;
    }
    return 0;
}

// The reason giver of a reader: the caller's own log line, or one of its
// own.
Reason reason_giver(const std::string& function, std::string* unreadable) {
    return [&function, unreadable](const std::string& why) {
        if (unreadable != nullptr)
            *unreadable = why;
        else
            log("reply to " + function + " not read: " + why);
    };
}

// ---------------------------------------------------------------------------
// The record reader: one pass over a reply's text that builds no tree.
//
// A search reads up to some ninety replies of up to 64 KiB each inside its
// window. Building the whole tree of each (ParseJson) costs many times the
// bytes in allocations: a reply of thirty thousand values made a tree of
// some 10 MiB and took milliseconds to read, tens of them on a busy core.
// A record needs a handful of texts, so this reader takes the callbacks of
// the property tree's JSON parser, driven by ReplyScanner (below: that
// parser's rules, in one tight loop) after the checks ParseJson makes
// before it, and keeps only:
//   * how often "remotefunction" occurs at the top and each member the
//     reader takes occurs in it, with the texts of "name",
//     "verificationcode", "networkdevice" and of "code" and "mesg" in
//     "error" (the Envelope that not_an_answer judges);
//   * the names of every object inside "output", until the object closes,
//     to find a repeated one;
//   * the first member named "error" in any letter case at the top or
//     directly in "remotefunction" other than its "error", with the
//     "code" and "mesg" directly inside it (of the names in other objects
//     it looks at the first bytes only);
//   * the members of "output" whose lower-cased names the caller keeps,
//     in the order they come, so that of two names differing in case only
//     the later gives the text (as the tree's reader copying them in order
//     would).
// Everything else (values, nested objects and arrays, other members) is
// passed over as the parser reads it, without a copy.
//
// The pass does not stop once the record's members are in: it reads to
// the end of the text. Every later byte can still change what the text
// is, and each of those changes may only take its record away, never give
// one: a truncated or malformed tail makes it no JSON; a second
// "remotefunction", "output" or record member, or an "error" of the top
// after "output", makes it unreadable or a refusal; and the "name" may
// come last.
// Stopping early would take a record from a text ParseJson refuses. What
// bounds a read is then the text's length (one datagram), not its shape.
// ---------------------------------------------------------------------------
class RecordReader {
public:
    explicit RecordReader(bool (*keep)(const std::string&)) : keep_(keep) {}

    Envelope envelope;
    std::string device;  // "networkdevice" in "remotefunction"
    FieldMap fields;     // the kept members of "output", lower-cased

    void on_null() { scalar("null"); }
    void on_boolean(bool b) { scalar(b ? "true" : "false"); }
    template <typename Range>
    void on_number(Range units) {
        if (std::string* text = place()) text->assign(units.begin(), units.end());
    }

    void on_begin_string() {
        target_ = nullptr;
        in_key_ = false;
        if (!stack_.empty() && stack_.back().object && stack_.back().key_next) {
            Frame& f = stack_.back();
            f.key_next = false;
            in_key_ = true;
            key_whole_ = f.role != Role::Skip;
            key_.clear();
            return;
        }
        target_ = place();
        if (target_ != nullptr) target_->clear();
    }
    template <typename Range>
    void on_code_units(Range units) {
        if (in_key_) {
            // Where no name is kept, the first bytes are enough to tell the
            // names compared ("error", "code", "mesg") from any other.
            std::size_t n = static_cast<std::size_t>(units.end() - units.begin());
            if (!key_whole_) n = std::min(n, kKeyHead - std::min(kKeyHead, key_.size()));
            key_.append(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(n));
        } else if (target_ != nullptr) {
            target_->append(units.begin(), units.end());
        }
    }
    void on_code_unit(char c) {
        if (in_key_) {
            if (key_whole_ || key_.size() < kKeyHead) key_ += c;
        } else if (target_ != nullptr) {
            *target_ += c;
        }
    }
    void on_end_string() {
        if (in_key_) {
            const Frame& f = stack_.back();
            if ((f.role == Role::Output || f.role == Role::InOutput) && !key_.empty() &&
                !envelope.output_repeats) {
                names_.emplace_back(name_bytes_.size(), key_.size());
                name_bytes_ += key_;
            }
            // The first "error" at the top or in "remotefunction" that is
            // not the one of "remotefunction": its value, next, is an
            // error elsewhere.
            const bool refusalPlace = f.role == Role::Top || f.role == Role::Envelope;
            if (!envelope.other_error && refusalPlace && error_name(key_) &&
                !(f.role == Role::Envelope && key_ == "error"))
                other_next_ = true;
        }
        in_key_ = false;
        target_ = nullptr;
    }

    void on_begin_object() { begin_container(true); }
    void on_end_object() {
        const Frame& f = stack_.back();
        if (names_.size() - f.first_name > 1 && !envelope.output_repeats) {
            // Compared in place, byte by byte as the tree's names would be.
            const char* bytes = name_bytes_.data();
            const auto order = [bytes](const Name& a, const Name& b) {
                const int c = std::memcmp(bytes + a.first, bytes + b.first, std::min(a.second, b.second));
                return c != 0 ? c < 0 : a.second < b.second;
            };
            const auto first = names_.begin() + static_cast<std::ptrdiff_t>(f.first_name);
            std::sort(first, names_.end(), order);
            envelope.output_repeats =
                std::adjacent_find(first, names_.end(), [&](const Name& a, const Name& b) {
                    return !order(a, b) && !order(b, a);
                }) != names_.end();
        }
        names_.resize(f.first_name);
        name_bytes_.resize(f.first_byte);
        stack_.pop_back();
        if (stack_.size() == other_frame_) other_frame_ = kNoFrame;
    }
    void on_begin_array() { begin_container(false); }
    void on_end_array() { stack_.pop_back(); }

private:
    // What a container is to the reader.
    enum class Role { Top, Envelope, Error, Output, InOutput, Skip };
    struct Frame {
        Role role;
        bool object;
        bool key_next;           // the next string is a member name
        std::size_t first_name;  // inside "output": where its names begin
        std::size_t first_byte;
    };

    static constexpr std::size_t kKeyHead = 6;
    static constexpr std::size_t kNoFrame = static_cast<std::size_t>(-1);

    bool (*keep_)(const std::string&);
    std::vector<Frame> stack_;
    // The member names of the objects open inside "output", each object's
    // after its parent's: where each name starts in name_bytes_, and its
    // length. An object's are dropped when it closes.
    typedef std::pair<std::size_t, std::size_t> Name;
    std::vector<Name> names_;
    std::string name_bytes_;
    std::string key_;  // the name of the member whose value comes next
    bool key_whole_ = true;  // key_ holds the whole name, not its head only
    bool in_key_ = false;
    std::string* target_ = nullptr;  // where the string being read goes
    Role role_ = Role::Skip;         // what place() found for the value
    // The error elsewhere (Envelope::other_error): its value comes next;
    // the value that begins now is it; the frame of that value when it is
    // an object, whose "code" and "mesg" are read.
    bool other_next_ = false;
    bool other_now_ = false;
    std::size_t other_frame_ = kNoFrame;

    void scalar(const char* literal) {
        if (std::string* text = place()) *text = literal;
    }

    void begin_container(bool object) {
        // A container's text is empty, as the tree gives it.
        if (std::string* text = place()) text->clear();
        if (other_now_ && object) other_frame_ = stack_.size();
        stack_.push_back(Frame{role_, object, true, names_.size(), name_bytes_.size()});
    }

    // Where the value that begins now goes: its text's place (nullptr when
    // none is kept), and in role_ what it is should it be a container.
    std::string* place() {
        other_now_ = other_next_;
        if (other_next_) {
            other_next_ = false;
            envelope.other_error = true;
        }
        std::string* text = place_in_frame();
        if (text != nullptr || stack_.empty() || stack_.size() - 1 != other_frame_ || !stack_.back().object)
            return text;
        // A member of the error elsewhere (whose frame keeps no text of its
        // own: it is neither "remotefunction", its "error" nor "output").
        for (int i = 0; i < kErrorMemberCount; ++i)
            if (key_ == kErrorMembers[i] && !envelope.other_has[i]) {
                envelope.other_has[i] = true;
                return &envelope.other_text[i];
            }
        return nullptr;
    }

    std::string* place_in_frame() {
        role_ = Role::Skip;
        if (stack_.empty()) {
            role_ = Role::Top;
            return nullptr;
        }
        Frame& f = stack_.back();
        if (f.object) f.key_next = true;
        switch (f.role) {
            case Role::Top:
                if (f.object && key_ == "remotefunction" && ++envelope.envelopes == 1) role_ = Role::Envelope;
                return nullptr;
            case Role::Envelope:
                if (!f.object) return nullptr;
                for (int i = 0; i < kReadMemberCount; ++i) {
                    if (key_ != kReadMembers[i] || ++envelope.read[i] > 1) continue;
                    switch (i) {
                        case kName: return &envelope.name;
                        case kVerificationCode: return &envelope.code;
                        case kNetworkDevice: return &device;
                        case kError: role_ = Role::Error; return nullptr;
                        case kOutput: role_ = Role::Output; return nullptr;
                    }
                }
                return nullptr;
            case Role::Error:
                if (!f.object) return nullptr;
                for (int i = 0; i < kErrorMemberCount; ++i)
                    if (key_ == kErrorMembers[i] && ++envelope.error_read[i] == 1) return &envelope.error_text[i];
                return nullptr;
            case Role::Output:
                role_ = Role::InOutput;
                if (f.object) {
                    std::string name = lower(key_);
                    if (keep_(name)) return &fields[std::move(name)];
                }
                return nullptr;
            case Role::InOutput:
                role_ = Role::InOutput;
                return nullptr;
            case Role::Skip:
                return nullptr;
        }
        return nullptr;
    }
};

// The property tree's JSON reader, rule for rule, as one scanner over the
// text that calls a reader's callbacks as that reader's parser does (see
// RecordReader): the same grammar, the same refusals with the same
// messages and line numbers, the same decoding of strings. The parser
// itself goes through a predicate call per character, which in a build
// without optimisation (a sanitizer's) costs tens of milliseconds for one
// datagram; this loop costs a fraction of one. The text has passed
// reply_shape (its depth is bounded) and sl::utf8_ok (every byte of 0x80
// and above is part of a valid sequence).
template <class Callbacks>
class ReplyScanner {
public:
    ReplyScanner(const std::string& text, Callbacks& callbacks)
        : cur_(text.data()), end_(text.data() + text.size()), callbacks_(callbacks) {
        // The reader skips what starts like a byte-order mark: three bytes
        // from a leading 0xEF, whatever they are.
        if (cur_ != end_ && static_cast<unsigned char>(*cur_) == 0xef)
            for (int i = 0; i < 3 && cur_ != end_; ++i) ++cur_;
    }

    void run() {
        value();
        skip_ws();
        if (cur_ != end_) fail("garbage after data");
    }

private:
    const char* cur_;
    const char* end_;
    Callbacks& callbacks_;
    unsigned long line_ = 1;

    [[noreturn]] void fail(const char* message) { throw pt::json_parser_error(message, std::string(), line_); }
    bool at(char c) const { return cur_ != end_ && *cur_ == c; }
    bool take(char c) {
        if (!at(c)) return false;
        ++cur_;
        return true;
    }
    void expect(char c, const char* message) {
        if (!take(c)) fail(message);
    }
    bool digit() const { return cur_ != end_ && *cur_ >= '0' && *cur_ <= '9'; }
    void skip_ws() {
        for (; cur_ != end_; ++cur_) {
            const char c = *cur_;
            if (c == '\n')
                ++line_;
            else if (c != ' ' && c != '\t' && c != '\r')
                break;
        }
    }

    void value() {
        skip_ws();
        if (take('{')) return object();
        if (take('[')) return array();
        if (take('"')) return string();
        if (take('t')) {
            for (const char c : {'r', 'u', 'e'}) expect(c, "expected 'true'");
            return callbacks_.on_boolean(true);
        }
        if (take('f')) {
            for (const char c : {'a', 'l', 's', 'e'}) expect(c, "expected 'false'");
            return callbacks_.on_boolean(false);
        }
        if (take('n')) {
            for (const char c : {'u', 'l', 'l'}) expect(c, "expected 'null'");
            return callbacks_.on_null();
        }
        number();
    }

    void number() {
        const char* first = cur_;
        const bool minus = take('-');
        if (!take('0')) {
            if (cur_ == end_ || *cur_ < '1' || *cur_ > '9') fail(minus ? "expected digits after -" : "expected value");
            while (digit()) ++cur_;
        }
        if (take('.')) {
            if (!digit()) fail("need at least one digit after '.'");
            while (digit()) ++cur_;
        }
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!digit()) fail("need at least one digit in exponent");
            while (digit()) ++cur_;
        }
        callbacks_.on_number(boost::make_iterator_range(first, cur_));
    }

    // A container's items, after its opening bracket, up to and including
    // its closing one.
    template <class Item>
    void items(char close, const char* message, Item item) {
        skip_ws();
        if (take(close)) return;
        do {
            item();
            skip_ws();
        } while (take(','));
        expect(close, message);
    }

    void array() {
        callbacks_.on_begin_array();
        items(']', "expected ']' or ','", [this] { value(); });
        callbacks_.on_end_array();
    }

    void object() {
        callbacks_.on_begin_object();
        items('}', "expected '}' or ','", [this] {
            skip_ws();
            if (!take('"')) fail("expected key string");
            string();
            skip_ws();
            expect(':', "expected ':'");
            value();
        });
        callbacks_.on_end_object();
    }

    // After the opening quote.
    void string() {
        callbacks_.on_begin_string();
        const char* run = cur_;
        for (;;) {
            if (cur_ == end_) fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(*cur_);
            if (c == '"') break;
            if (c == '\\') {
                callbacks_.on_code_units(boost::make_iterator_range(run, cur_));
                ++cur_;
                escape();
                run = cur_;
            } else {
                if (c < 0x20) fail("invalid code sequence");
                ++cur_;
            }
        }
        callbacks_.on_code_units(boost::make_iterator_range(run, cur_));
        callbacks_.on_end_string();
        ++cur_;
    }

    void escape() {
        static const char kFrom[] = "\"\\/bfnrt";
        static const char kTo[] = "\"\\/\b\f\n\r\t";
        if (cur_ != end_)
            for (int i = 0; kFrom[i] != '\0'; ++i)
                if (*cur_ == kFrom[i]) {
                    ++cur_;
                    return callbacks_.on_code_unit(kTo[i]);
                }
        if (!take('u')) fail("invalid escape sequence");
        unsigned point = hex_quad();
        if ((point & 0xfc00) == 0xdc00) fail("invalid codepoint, stray low surrogate");
        if ((point & 0xfc00) == 0xd800) {
            expect('\\', "invalid codepoint, stray high surrogate");
            expect('u', "expected codepoint reference after high surrogate");
            const unsigned low = hex_quad();
            if ((low & 0xfc00) != 0xdc00) fail("expected low surrogate after high surrogate");
            point = 0x10000 + (((point & 0x3ff) << 10) | (low & 0x3ff));
        }
        feed(point);
    }

    unsigned hex_quad() {
        unsigned point = 0;
        for (int i = 0; i < 4; ++i) {
            if (cur_ == end_) fail("invalid escape sequence");
            const int value = hex_digit(*cur_);
            if (value < 0) fail("invalid escape sequence");
            point = point * 16 + static_cast<unsigned>(value);
            ++cur_;
        }
        return point;
    }

    // A code point as UTF-8.
    void feed(unsigned point) {
        const auto unit = [this](unsigned byte) { callbacks_.on_code_unit(static_cast<char>(byte)); };
        if (point <= 0x7f) {
            unit(point);
        } else if (point <= 0x7ff) {
            unit(0xc0 | (point >> 6));
            unit(0x80 | (point & 0x3f));
        } else if (point <= 0xffff) {
            unit(0xe0 | (point >> 12));
            unit(0x80 | ((point >> 6) & 0x3f));
            unit(0x80 | (point & 0x3f));
        } else {
            unit(0xf0 | (point >> 18));
            unit(0x80 | ((point >> 12) & 0x3f));
            unit(0x80 | ((point >> 6) & 0x3f));
            unit(0x80 | (point & 0x3f));
        }
    }
};

}  // namespace

namespace {

// What both reply readers share: the reason's destination, the checks
// before parsing, the judgement of the envelope, and a failure of the
// property-tree readers as an unreadable text. `parse` reads the text and
// gives its Envelope; `answer` makes the result of a text that answers.
template <class Parse, class Answer>
int read_reply(const std::string& reply, const std::string& function, bool& refused,
               std::string* unreadable, Parse parse, Answer answer) {
    refused = false;
    const Reason give_reason = reason_giver(function, unreadable);
    try {
        if (const int status = refused_unparsed(reply, give_reason)) return status;
        const Envelope envelope = parse();
        const std::string why = not_an_answer(envelope, function);
        if (!why.empty()) {
            give_reason(why);
            return -1;
        }
        return answer(envelope);
    } catch (const pt::ptree_error& e) {
        give_reason(e.what());
        return -1;
    }
}

}  // namespace

int ParseJson(const std::string& reply, const std::string& function, ptree& remotefunction,
              std::string& errorMessage, std::string& verificationCode, bool& refused,
              std::string* unreadable) {
    ptree root;
    const auto parse = [&] {
        ReplyView view(reply);
        std::istream in(&view);
        pt::read_json(in, root);
        return envelope_of(root);
    };
    return read_reply(reply, function, refused, unreadable, parse, [&](const Envelope& envelope) {
        ptree& rf = root.find("remotefunction")->second;
        if (const auto error = rf.get_child_optional("error"))
            return take_refusal(*error, envelope, errorMessage, verificationCode, refused);
        if (envelope.other_error) return take_other_refusal(envelope, errorMessage, verificationCode, refused);
        if (envelope.read[kVerificationCode] > 0) verificationCode = envelope.code;
        // Moved out, not copied: the tree is held once.
        remotefunction.swap(rf);
        return 0;
    });
}

int ParseJsonFields(const std::string& reply, const std::string& function,
                    bool (*keep)(const std::string& name), FieldMap& fields,
                    std::string& errorMessage, std::string& verificationCode, bool& refused,
                    std::string* unreadable) {
    RecordReader reader(keep);
    const auto parse = [&] {
        ReplyScanner<RecordReader>(reply, reader).run();
        return reader.envelope;
    };
    return read_reply(reply, function, refused, unreadable, parse, [&](const Envelope& envelope) {
        if (envelope.read[kError] > 0) {
            // The two members a refusal is read from, as its tree holds them.
            ptree error;
            for (int i = 0; i < kErrorMemberCount; ++i)
                if (envelope.error_read[i] > 0)
                    error.push_back(ptree::value_type(kErrorMembers[i], ptree(envelope.error_text[i])));
            return take_refusal(error, envelope, errorMessage, verificationCode, refused);
        }
        if (envelope.other_error) return take_other_refusal(envelope, errorMessage, verificationCode, refused);
        if (envelope.read[kVerificationCode] > 0) verificationCode = envelope.code;
        // The member of "output" wins over the one beside it, wherever each
        // stands in the text.
        if (envelope.read[kNetworkDevice] > 0 && keep("networkdevice")) fields["networkdevice"] = reader.device;
        for (auto& kv : reader.fields) fields[kv.first] = std::move(kv.second);
        return 0;
    });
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
        const int digit = hex_digit(text[i]);
        if (digit < 0) break;
        value = value * 16 + static_cast<unsigned long>(digit);
        if (value > 0xFFFF) value = 0x10000;  // saturate; the result is clamped below
    }
    return static_cast<unsigned short>(value > 0xFFFF ? 0xFFFF : value);
}

std::string str2hex(std::string text) { return text; }

std::string hex2str(std::string text) { return text; }
