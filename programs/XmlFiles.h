// The files the library writes for a controller (program, playlist and
// bulletin XML): the one check of the host's texts that go into them, the
// one writer of their text, and the one way they reach the disk.
//
// A controller reads these files with a conforming XML parser, so a file
// must be well-formed XML 1.0 and must read back to exactly the host's
// texts. Three rules make that hold:
//
//   * Texts are checked where they enter a tree, by the call that takes
//     them (the builders' attribute puts, the playlist entry, the bulletin):
//     a text that XML 1.0 cannot hold (invalid UTF-8, overlong forms, encoded
//     surrogates, C0 controls other than tab, line feed and carriage return,
//     U+FFFE, U+FFFF) fails that call, so no tree ever holds one. The writer
//     checks its whole text once more and writes nothing rather than a file
//     a controller would refuse: a build fails before "Play" is ever sent.
//   * Every text of these documents is an attribute value. The property
//     tree's writer escapes < > & " ' in them but leaves tab, line feed and
//     carriage return raw, which a parser reads back as spaces; xml_document
//     writes those three as character references instead. Everything else is
//     the property tree's writer byte for byte, so files of ordinary texts
//     (and their MD5 names) are what they always were.
//   * A file is first created new under its stamped name (never opened
//     through an existing name, a planted link included), made durable,
//     then renamed to the MD5 of its bytes in the same folder (HostFiles.h:
//     a build's files together, in one batch).
//
// Worked example: add_text_unit_text(panel, ..., content = "Price\n5 EUR")
// puts content="Price\n5 EUR" on the unit (the text passes the check); the
// build writes <textUnit content="Price&#10;5 EUR" .../> into
// programs/program_0/p_20240131T2359590.xml, created with O_EXCL, and renames
// it to programs/program_0/<md5>.xml; a parser reads "Price\n5 EUR" back.
// The same call with content = "Price\x0b" "5 EUR" (a vertical tab) returns
// -1 and adds nothing to the panel.
#pragma once

#include "programs/HostFiles.h"

#include <boost/property_tree/ptree.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace sl {

using ptree = boost::property_tree::ptree;

// A host text that no XML file can hold; the call that took it fails.
class UnwritableText : public std::invalid_argument {
public:
    explicit UnwritableText(const std::string& name);
};

// True when every character of `text` is one that XML 1.0 documents may
// hold, in well-formed UTF-8.
bool xml_text_ok(std::string_view text) noexcept;

// Raises UnwritableText (naming the attribute `name`, not the text) when
// `text` is not xml_text_ok.
void check_xml_text(const std::string& name, std::string_view text);

// The XML text of `tree`: declaration with encoding "utf-8", one tab of
// indentation per level, attributes in their order; tab, line feed and
// carriage return in attribute values as character references.
std::string xml_document(const ptree& tree);

// A document written to disk and named by its content.
struct WrittenFile {
    std::string path;   // the folder's path + md5 + ".xml"
    std::string md5;    // of the bytes written
    long long size;     // bytes written
};

// Writes xml_document(tree) into `folder`: first, whole, to a new file
// `stem` + ".xml" (or `stem` + "_<n>.xml" when that name is taken), held
// under its lock (sl::create_held_file), then hands it to `batch`, which
// renames it to its MD5 name once durable (a file of that name is
// replaced). The second form hands the folder to the batch too. Raises,
// with nothing written, when the tree holds a text that is not xml_text_ok
// (a text that reached it past the builders' check); raises, with nothing
// left under the stamped name, when the file cannot be created or written.
WrittenFile write_by_digest(const Folder& folder, const std::string& stem, const ptree& tree,
                            PlacementBatch& batch);
WrittenFile write_by_digest(Folder&& folder, const std::string& stem, const ptree& tree,
                            PlacementBatch& batch);

// The same, alone and placed at once (sl::place_new_file), into the host's
// existing folder `folder` (an empty text is refused), which may be a link.
WrittenFile write_by_digest(const std::string& folder, const std::string& stem, const ptree& tree);

}  // namespace sl
