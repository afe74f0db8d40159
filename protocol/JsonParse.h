// The JSON message layer of the controller protocol: the records the library
// trades with controllers, the builders of request inputs and envelopes, the
// writer of the wire text, the reply parser and its readers, the setting-word
// table and a few text helpers.
//
// Every request is a property tree written as one line of compact JSON whose
// values are all strings; every reply is read back into records whose keys are
// lower-cased. None of these functions keeps state of its own (the trace code
// draws on the process-wide `rand`).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

using boost::property_tree::ptree;

// One message record: property name -> text value. Keys read from replies
// are lower-cased before they are stored.
typedef std::map<std::string, std::string> FieldMap;

// A list of records; on the wire an array of objects under a key.
typedef std::vector<FieldMap> FieldMapList;

// The controller's font lists: "systemfont" / "customfont" -> one entry per
// element of the reply's array; each entry a list of single-key records
// (member name -> one single-entry record per member of an array element).
typedef std::map<std::string, std::vector<std::vector<std::map<std::string, FieldMapList>>>>
    FontQueryResult;

// ---------------------------------------------------------------------------
// Input builders. Records are put by path ("a.b" makes the object a with the
// member b); list keys are plain member names, never split.
// ---------------------------------------------------------------------------

// The record's entries, put by path.
ptree GenerateInput(const FieldMap& fields);

// key -> array of the texts (an empty list is written as an empty text).
ptree GenerateInput(const std::vector<std::string>& list, std::string key);

// The record's entries by path; then key1 -> array of list1; then key2 ->
// array of list2.
ptree GenerateInput(const std::vector<std::string>& list1,
                    const std::vector<std::string>& list2, const FieldMap& fields,
                    std::string key1, std::string key2);

// key -> array of objects, one per record (each put by path).
ptree GenerateInput(const FieldMapList& list, std::string key);

// key -> array of objects, one per record of the list; then the record's
// entries appended as plain members (a "." in a key stays in the name).
ptree GenerateInput(const FieldMap& fields, const FieldMapList& list, std::string key);

// outerKey -> array, one object per outer record (its entries by path, then
// innerKey -> array of the whole inner list); then the record's entries by
// path at the top.
ptree GenerateInput(const FieldMap& fields, const FieldMapList& outer,
                    const FieldMapList& inner, std::string outerKey, std::string innerKey);

// The sub-record's object under `key` (a path when `keyIsPath`, else one plain
// member name); then the record's entries by path at the top. `name` is not
// used.
ptree GenerateInput(const FieldMap& fields, const FieldMap& sub, std::string name,
                    std::string key, bool keyIsPath);

// ---------------------------------------------------------------------------
// Envelopes.
// ---------------------------------------------------------------------------

// {"protocol":{"name":"QZ-COM2","version":"1.0","remotefunction":{
//   ["fingerprint",] ["signature",] "name","tracecode","input"}}}
ptree GenerateProtocol(const std::string& name, const ptree& input,
                       const std::string& fingerprint, const std::string& signature);

// As GenerateProtocol, without "input".
ptree GenerateProtocolSimple(const std::string& name, const std::string& fingerprint,
                             const std::string& signature);

// The envelope addressed to one device: "targetpid" (lower-cased) and
// "targetbarcode" when not empty; "signaturecode" whenever the signature is
// not empty.
ptree GenerateProtocolForDevice(const std::string& name, const ptree& input,
                                const std::string& targetPid,
                                const std::string& targetBarcode,
                                const std::string& fingerprint,
                                const std::string& signature,
                                const std::string& signatureCode);

// The bare request form: {"name":..., "input":...}.
ptree GenerateProtocolSerial(const std::string& name, const ptree& input);

// ---------------------------------------------------------------------------
// Writer: compact JSON text ending in one line feed. Returns 0 and replaces
// `text`, or -1 (the reason logged, `text` untouched) when the tree cannot be
// written as JSON, which includes a key or value that is not well-formed
// UTF-8 (sl::utf8_ok): such a request is never sent.
// ---------------------------------------------------------------------------
int GenerateJson(const ptree& tree, std::string& text);

// ---------------------------------------------------------------------------
// Reply reader: the one place that decides whether a text answers the
// request it came for, the remote function `function`, over HTTP and UDP
// alike. An answer is a JSON object whose one "remotefunction" member is an
// object naming `function` (compared without regard to letter case); a
// refusal is one also when it names no function, since a reply may always
// make a call fail, but only one that names the call makes it succeed. A
// refusal is an answer holding an "error" where the protocol puts one: the
// "error" object of "remotefunction", or any other member named "error" in
// any letter case at the reply's top (beside "remotefunction") or directly
// in "remotefunction". A member so named inside "output", at any depth, is
// the record's data, read as any other member. A text is
// unreadable, whatever else it holds, when
//   * it is not JSON, is not valid UTF-8 (malformed, overlong, an encoded
//     surrogate, past U+10FFFF: sl::utf8_ok), or nests deeper than 256
//     levels;
//   * it has no "remotefunction" object, or that object names another
//     function (another function's reply or refusal, the request itself
//     sent back, a stray datagram), or names none and is no refusal;
//   * it repeats a member the library reads: "remotefunction" at the top;
//     "name", "verificationcode", "error", "output" or "networkdevice" in
//     it; "code" or "mesg" in "error"; any member of any object inside
//     "output". A reader that took the first or the last of two would
//     decide what the controller said by a detail of its own: a refusal
//     behind a success, or the reverse, must not be read as either;
//   * it is an error reply whose "code" is not an integer or that has no
//     "mesg".
//
// Returns 0 for a success reply: `remotefunction` then holds its
// "remotefunction" object and `verificationCode` its code (when it has
// one). A refusal returns the controller's code (-1 for a code of 0: a
// refusal is never a success), sets `refused`, the message and the code,
// and leaves `remotefunction` as it was. The "error" of "remotefunction"
// is read as said above and wins over any other; another "error" (the
// first in the text) gives the "code" directly inside it when that reads
// as an integer, else -1, and its "mesg" when it has one. An unreadable text
// returns -1 and changes no output but `refused` (false); its reason goes to
// *unreadable when that is given (the caller puts it in a log line of its
// own), else into a log line written here. A text holding more than
// tunables().json_value_limit values is refused before any tree is built:
// sl::kReplyLimitCode.
// ---------------------------------------------------------------------------
int ParseJson(const std::string& reply, const std::string& function, ptree& remotefunction,
              std::string& errorMessage, std::string& verificationCode, bool& refused,
              std::string* unreadable = nullptr);

// The reader for a reply of which a few members are wanted, read many
// times over (a search's): it decides exactly as ParseJson does, over the
// same checks and the same JSON reader, and returns the same status,
// refusal, message and code, but builds no tree. On a success it sets in
// `fields` (clearing nothing) "networkdevice" of "remotefunction" and each
// member of its "output" object, under its lower-cased name, for which
// `keep` (given the lower-cased name) is true; a kept member of "output"
// wins over the "networkdevice" beside it, and of members whose names
// differ only in case the later wins, as ParseJsonResult copies them. Its
// cost is one pass over the text, whatever the reply holds beside them.
int ParseJsonFields(const std::string& reply, const std::string& function,
                    bool (*keep)(const std::string& name), FieldMap& fields,
                    std::string& errorMessage, std::string& verificationCode, bool& refused,
                    std::string* unreadable = nullptr);

// Readers of the tree that ParseJson handed back. None clears its output; a
// member they need and do not find is -1, with its reason logged.
int ParseJsonResult(const ptree& remotefunction, std::vector<std::string>& list);
int ParseJsonResult(const ptree& remotefunction, FieldMap& fields);
int ParseJsonResult(const ptree& remotefunction, FieldMap& fields, FieldMap& position);
int ParseJsonResult(const ptree& remotefunction, FieldMapList& list, std::string key);
int ParseJsonResult(const ptree& remotefunction, FontQueryResult& fonts);

// ---------------------------------------------------------------------------
// Setting words and text helpers.
// ---------------------------------------------------------------------------

// The number of a setting word ("on" -> 1, "dhcp" -> 0, "0x03" -> 3, ...),
// compared without regard to case; -1 for any other word.
int tstring2int(std::string word);

// Left-pads with "0" to two characters ("5" -> "05").
std::string tstr2fixlentstr(std::string text);

// Both kinds of text are UTF-8 std::string: these are copies.
std::string tstring2string(const std::string& text);
std::string string2tstring(const std::string& text);

// Four lower-case hexadecimal digits.
std::string short2hex(unsigned short value);

// Reads hexadecimal digits (optional 0x); 0 when there are none, at most
// 0xFFFF.
unsigned short hex2short(std::string text);

// Copies of the text (no conversion).
std::string str2hex(std::string text);
std::string hex2str(std::string text);
