// Stored program, list and bulletin files as a conforming XML parser reads
// them (expat, non-validating, no namespace processing): the emulator plays
// only what a controller's parser would accept, and tests compare what such
// a parser decodes with the text the host gave.
#include "emulator/emulator.h"

#include <expat.h>

#include <climits>

namespace emu {

bool XmlElement::has(const std::string& attribute) const {
    for (const auto& a : attributes)
        if (a.first == attribute) return true;
    return false;
}

std::string XmlElement::attr(const std::string& attribute) const {
    for (const auto& a : attributes)
        if (a.first == attribute) return a.second;
    return std::string();
}

namespace {

void collect(const XmlElement& e, const std::string& name, std::vector<const XmlElement*>& out) {
    for (const auto& child : e.children) {
        if (child.name == name) out.push_back(&child);
        collect(child, name, out);
    }
}

// The tree under construction: the open elements, innermost last. Each is
// held by its parent's children, which do not change while it is open.
struct Builder {
    XmlDoc* doc = nullptr;
    std::vector<XmlElement*> open;
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<Builder*>(data);
    XmlElement e;
    e.name = name;
    for (int i = 0; atts[i] != nullptr; i += 2) e.attributes.emplace_back(atts[i], atts[i + 1]);
    if (b->open.empty()) {
        b->doc->root = std::move(e);
        b->open.push_back(&b->doc->root);
    } else {
        auto& siblings = b->open.back()->children;
        siblings.push_back(std::move(e));
        b->open.push_back(&siblings.back());
    }
}

void XMLCALL on_end(void* data, const XML_Char*) {
    auto* b = static_cast<Builder*>(data);
    if (!b->open.empty()) b->open.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(data);
    if (!b->open.empty()) b->open.back()->text.append(s, static_cast<std::size_t>(len));
}

}  // namespace

std::vector<const XmlElement*> XmlElement::find_all(const std::string& name) const {
    std::vector<const XmlElement*> out;
    collect(*this, name, out);
    return out;
}

bool parse_xml_text(const std::string& bytes, XmlDoc& out, std::string* error) {
    out = XmlDoc();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        if (error) *error = "document too large";
        return false;
    }
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        if (error) *error = "cannot make a parser";
        return false;
    }
    Builder b;
    b.doc = &out;
    XML_SetUserData(parser, &b);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    const bool ok = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1) == XML_STATUS_OK;
    if (!ok && error)
        *error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                 std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                 std::to_string(XML_GetCurrentColumnNumber(parser));
    XML_ParserFree(parser);
    if (!ok) out = XmlDoc();
    return ok;
}

}  // namespace emu
