#include "programs/XmlFiles.h"

#include "protocol/Utf8.h"
#include "protocol/WriteAll.h"
#include "protocol/md5.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cerrno>
#include <sstream>

namespace sl {

UnwritableText::UnwritableText(const std::string& name)
    : std::invalid_argument("the text of \"" + name + "\" cannot be written as XML") {}

bool xml_text_ok(std::string_view text) noexcept {
    // Well-formed UTF-8 (the decoder's part), and only characters XML 1.0
    // documents may hold.
    return utf8_each(text, [](char32_t c) {
        if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) return false;
        return c != 0xFFFE && c != 0xFFFF;
    });
}

void check_xml_text(const std::string& name, std::string_view text) {
    if (!xml_text_ok(text)) throw UnwritableText(name);
}

std::string xml_document(const ptree& tree) {
    std::ostringstream written;
    boost::property_tree::write_xml(
        written, tree, boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    const std::string text = written.str();

    // The writer puts its own line breaks and tabs only between tags, and a
    // '>' inside a value is always escaped; so a tab, line feed or carriage
    // return met inside a tag belongs to an attribute value.
    std::string out;
    out.reserve(text.size());
    bool inTag = false;
    for (const char c : text) {
        if (!inTag) {
            inTag = c == '<';
            out += c;
            continue;
        }
        switch (c) {
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            case '>': inTag = false; out += c; break;
            default: out += c; break;
        }
    }
    return out;
}

WrittenFile write_by_digest(const Folder& folder, const std::string& stem, const ptree& tree) {
    const std::string bytes = xml_document(tree);
    // The builders refuse such texts where they take them; this keeps a
    // text that reached a tree some other way out of every file, so that a
    // controller is never given a file its parser rejects.
    if (!xml_text_ok(bytes)) {
        throw std::runtime_error("not written, a text cannot be held by XML: " +
                                 folder.path_of(stem));
    }

    NewFile stamped = create_new_file(folder, stem, ".xml");
    const int writeError = write_all(stamped.fd, bytes) ? 0 : (errno != 0 ? errno : EIO);
    const std::string md5 = MD5(bytes.data(), bytes.size()).toString();
    WrittenFile file{folder.path_of(md5 + ".xml"), md5, static_cast<long long>(bytes.size()), {}};
    file.placed = place_new_file(folder, stamped, writeError, md5 + ".xml");
    return file;
}

WrittenFile write_by_digest(const std::string& folder, const std::string& stem, const ptree& tree) {
    return write_by_digest(Folder::open(folder, false), stem, tree);
}

}  // namespace sl
