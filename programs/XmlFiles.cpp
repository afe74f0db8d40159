#include "programs/XmlFiles.h"

#include "protocol/Utf8.h"
#include "protocol/WriteAll.h"
#include "protocol/md5.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <unistd.h>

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

namespace {

// The document's bytes, checked: a text the builders refuse where they take
// them is kept out of every file by this too, however it reached the tree,
// so that a controller is never given a file its parser rejects.
std::string checked_document(const Folder& folder, const std::string& stem, const ptree& tree) {
    std::string bytes = xml_document(tree);
    if (!xml_text_ok(bytes)) {
        throw std::runtime_error("not written, a text cannot be held by XML: " +
                                 folder.path_of(stem));
    }
    return bytes;
}

// Writes `bytes` whole into a new held file `stem`.xml of `folder`; raises,
// with the file removed, when that fails.
NewFile write_whole(const Folder& folder, const std::string& stem, const std::string& bytes) {
    NewFile file = create_held_file(folder, stem, ".xml");
    if (!write_all(file.fd, bytes)) {
        const int error = errno != 0 ? errno : EIO;
        ::unlinkat(folder.fd(), file.name.c_str(), 0);
        ::close(file.fd);
        throw std::runtime_error("cannot write " + folder.path_of(file.name) + ": " +
                                 std::strerror(error));
    }
    return file;
}

WrittenFile named(const Folder& folder, const std::string& bytes) {
    const std::string md5 = MD5(bytes.data(), bytes.size()).toString();
    return WrittenFile{folder.path_of(md5 + ".xml"), md5, static_cast<long long>(bytes.size())};
}

}  // namespace

WrittenFile write_by_digest(const Folder& folder, const std::string& stem, const ptree& tree,
                            PlacementBatch& batch) {
    const std::string bytes = checked_document(folder, stem, tree);
    WrittenFile file = named(folder, bytes);
    batch.add(folder, write_whole(folder, stem, bytes), file.md5 + ".xml");
    return file;
}

WrittenFile write_by_digest(Folder&& folder, const std::string& stem, const ptree& tree,
                            PlacementBatch& batch) {
    const std::string bytes = checked_document(folder, stem, tree);
    WrittenFile file = named(folder, bytes);
    NewFile written = write_whole(folder, stem, bytes);
    batch.add(std::move(folder), std::move(written), file.md5 + ".xml");
    return file;
}

WrittenFile write_by_digest(const std::string& folderPath, const std::string& stem,
                            const ptree& tree) {
    const Folder folder = Folder::open(folderPath, false);
    const std::string bytes = checked_document(folder, stem, tree);
    WrittenFile file = named(folder, bytes);
    NewFile written = write_whole(folder, stem, bytes);
    place_new_file(folder, written, 0, file.md5 + ".xml");
    return file;
}

}  // namespace sl
