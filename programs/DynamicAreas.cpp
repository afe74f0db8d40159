// The requests that update a playing program's dynamic areas: the area
// updates (in batches of eight areas across programs), the unit update, the
// files sent beside each request (with the bytes each was named from) and
// the save mark of every area. Missing attributes and unreadable ids raise
// the property tree's errors to the caller; what was stored before them
// stays.
#include "programs/play_list.h"

#include "protocol/FileName.h"
#include "protocol/Tunables.h"

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using ptree = boost::property_tree::ptree;

constexpr std::size_t kAreasPerRequest = 8;

std::string attr(const ptree& element, const char* name) {
    return element.get<std::string>(ptree::path_type(std::string("<xmlattr>.") + name, '.'));
}

bool is_text_type(const std::string& t) {
    return t == "Text" || t == "1" || t == "URLText" || t == "4" || t == "ProxyText" || t == "5";
}
bool is_url_type(const std::string& t) { return t == "URLText" || t == "4"; }
bool is_proxy_type(const std::string& t) { return t == "ProxyText" || t == "5"; }

// The unit files of one preparation. Each is read once, and that one
// reading gives both the MD5 of its part's name and the bytes the post
// sends: they are kept by path in the playlist (requestContents), and the
// posts send them from there (sl::FilesFromMemory), never the file as it
// is by then. A file that several units name is read for the first of
// them. What they hold in all is bounded (tunables().dynamic_files_limit).
class UnitFiles {
public:
    explicit UnitFiles(play_list& list) : contents_(list.requestContents) { contents_.clear(); }

    // The name a unit's file is sent under: content MD5, order, area id and
    // the file name's extension (a folder's "." never counts; a file name
    // without one raises, as the other builders do). A file that cannot be
    // read raises too: its name would carry no digest and the controller
    // would be sent a part it cannot check. So do a file that changed while
    // it was read, twice, and one past the bound.
    std::string content_name(const std::string& path, int order, int areaId) {
        const std::optional<std::string> extension = sl::dotted_extension(path);
        if (!extension) throw std::invalid_argument("dynamic-area file without an extension: " + path);
        auto known = md5s_.find(path);
        if (known == md5s_.end()) {
            const long long limit = sl::tunables().dynamic_files_limit;
            sl::KeptBytes kept;
            kept.limit = limit - held_;
            sl::FileDigest digest;
            try {
                digest = sl::digest_file(path, sl::kCopyPiece, [] { return true; }, &kept);
            } catch (const sl::FileChanged&) {
                throw std::runtime_error("the dynamic unit file " + path +
                                         " changed while it was read, twice; nothing is sent");
            }
            if (digest.outcome == sl::FileDigest::tooLarge)
                throw std::length_error("the unit files of a dynamic update hold more than " +
                                        std::to_string(limit) + " bytes in all with " + path +
                                        "; nothing is sent");
            if (digest.outcome != sl::FileDigest::done)
                throw std::runtime_error("cannot read the dynamic unit file " + path);
            held_ += digest.size;
            contents_[path] = std::move(kept.bytes);
            known = md5s_.emplace(path, digest.md5).first;
        }
        return known->second + "_" + std::to_string(order) + "_" + std::to_string(areaId) +
               *extension;
    }

private:
    sl::FileContents& contents_;
    std::map<std::string, std::string> md5s_;  // by path
    long long held_ = 0;                       // bytes kept so far
};

// A record's keys in ascending byte order, each with its text value.
ptree object_of(const std::map<std::string, std::string>& record) {
    ptree object;
    for (const auto& kv : record) object.push_back(ptree::value_type(kv.first, ptree(kv.second)));
    return object;
}

// The files of one request: local paths and the names they are sent under.
struct FileLists {
    std::vector<std::string> files;
    std::vector<std::string> names;
};

// The content of a unit: its path as written, or the content name of its
// file, which joins the request's file lists.
std::string unit_content(const ptree& unit, int order, int areaId, bool rawPaths,
                         UnitFiles& read, FileLists& lists) {
    const std::string path = attr(unit, "file_path");
    if (rawPaths) return path;
    std::string name = read.content_name(path, order, areaId);
    lists.files.push_back(path);
    lists.names.push_back(name);
    return name;
}

// Visits every dynamic area of every program in order, checking the cancel
// switch before each child of "program"; a cleared switch skips the rest of
// that program.
template <class Visit>
void walk_areas(const play_list& list, Visit&& visit) {
    for (const ptree* program : list.programs) {
        const ptree& root = program->get_child("program");
        for (const auto& child : root) {
            if (!list.transferClient.GetUpload()) break;
            if (child.first == "dynamic") visit(child.second);
        }
    }
}

}  // namespace

void play_list::GetDynamicParams(std::map<std::string, std::string> extra, bool rawPaths) {
    dynamicRequests.clear();
    requestFiles.clear();
    requestNames.clear();

    std::size_t total = 0;
    walk_areas(*this, [&](const ptree&) { ++total; });

    ptree batch;  // the "dynamics" array of the request being filled
    std::size_t inBatch = 0;
    FileLists lists;
    UnitFiles read(*this);

    auto flush = [&]() {
        ptree request;
        request.add_child("dynamics", batch);
        for (const auto& kv : extra) request.push_back(ptree::value_type(kv.first, ptree(kv.second)));
        dynamicRequests.push_back(std::move(request));
        requestFiles.push_back(std::move(lists.files));
        requestNames.push_back(std::move(lists.names));
        batch = ptree();
        inBatch = 0;
        lists = FileLists();
    };

    walk_areas(*this, [&](const ptree& area) {
        ++inBatch;
        const std::string idText = attr(area, "id");
        const int areaId = area.get<int>("<xmlattr>.id");

        ptree units;
        bool keeps = false;
        int order = 0;
        for (const auto& child : area) {
            if (child.first == "<xmlattr>") continue;
            if (!transferClient.GetUpload()) break;
            const ptree& unit = child.second;
            const std::string type = attr(unit, "type");
            std::map<std::string, std::string> record;
            record["type"] = type;
            record["order"] = std::to_string(order);
            record["stuntType"] = attr(unit, "stuntType");
            record["stuntSpeed"] = attr(unit, "stuntSpeed");
            record["stayTime"] = attr(unit, "stayTime");
            record["content"] = unit_content(unit, order, areaId, rawPaths, read, lists);
            record["gifFlag"] = attr(unit, "gifFlag");
            if (is_text_type(type)) {
                for (const char* key : {"bgColor", "fontSize", "fontName", "fontSizeType",
                                        "fontColor", "fontAttributes", "alignment-H",
                                        "alignment-V"})
                    record[key] = attr(unit, key);
            }
            if (is_url_type(type)) record["keyList"] = attr(unit, "keyList");
            if (is_proxy_type(type)) {
                record["indexList"] = attr(unit, "keyList");
                record["proxyService"] = attr(unit, "proxyService");
            }
            if (is_url_type(type) || is_proxy_type(type)) keeps = true;
            units.push_back(ptree::value_type("", object_of(record)));
            ++order;
        }

        std::map<std::string, std::string> areaRecord;
        for (const char* key : {"xCoord", "yCoord", "width", "height", "transparency",
                                "relativeProgram", "runMode", "updateFrequency"})
            areaRecord[key] = attr(area, key);
        areaRecord["id"] = idText;
        areaMarks[idText] = keeps ? "save" : "temp";

        ptree object = object_of(areaRecord);
        object.add_child("unit", units);
        batch.push_back(ptree::value_type("", std::move(object)));

        if (inBatch == kAreasPerRequest) flush();
    });

    // The count taken before the walk decides: a cancel during the walk may
    // leave fewer areas than counted.
    if (total % kAreasPerRequest != 0) {
        if (inBatch > 0) {
            flush();
        } else {
            dynamicRequests.emplace_back();
            requestFiles.push_back(std::move(lists.files));
            requestNames.push_back(std::move(lists.names));
        }
    }
}

void play_list::GetUpdateDynamicUnitParams(bool rawPaths) {
    requestFiles.clear();
    requestNames.clear();

    ptree dynamics;
    FileLists lists;
    UnitFiles read(*this);
    walk_areas(*this, [&](const ptree& area) {
        const int areaId = area.get<int>("<xmlattr>.id");
        const std::string idText = attr(area, "id");
        std::vector<ptree> objects;
        int order = 0;
        for (const auto& child : area) {
            if (child.first == "<xmlattr>") continue;
            if (!transferClient.GetUpload()) break;
            ptree object;
            object.put("content", unit_content(child.second, order, areaId, rawPaths, read, lists));
            object.put("id", idText);
            object.put("order", std::to_string(order));
            objects.push_back(std::move(object));
            ++order;
        }
        for (auto& object : objects) dynamics.push_back(ptree::value_type("", std::move(object)));
    });

    unitRequest = ptree();
    unitRequest.add_child("dynamics", dynamics);
    requestFiles.push_back(std::move(lists.files));
    requestNames.push_back(std::move(lists.names));
}
