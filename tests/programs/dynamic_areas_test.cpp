// The dynamic-area requests built from a playlist's programs: batches of
// eight areas across programs, the unit records per type, the file lists and
// content names, the save marks, raw paths, replacement and cancellation.
#include "programs/build_fixture.h"

#include <boost/property_tree/json_parser.hpp>

namespace {

using namespace sltest;

// Builds program trees by hand, so the request builders can be fed exact dynamic areas without the
// composition functions.
class DynamicAreas : public Build {
protected:
    // A dynamic area as the composition functions make it.
    ptree& area(ptree& program, int id) {
        return add_child(program, "dynamic",
                         {{"xCoord", "1"}, {"yCoord", "2"}, {"width", "30"}, {"height", "40"},
                          {"id", std::to_string(id)}, {"runMode", "0"}, {"transparency", "100"},
                          {"relativeProgram", "rel"}, {"updateFrequency", "5"}});
    }
    // A unit with every attribute that the composition functions put on it.
    ptree& unit(ptree& area, const std::string& type, const std::string& path) {
        // type and file_path vary per call; every other attribute is fixed so each type's record
        // shows which attributes it keeps.
        return add_child(area, "unit",
                         {{"type", type}, {"gifFlag", "0"}, {"stuntType", "1"}, {"stuntSpeed", "2"},
                          {"stayTime", "3"}, {"fontSize", "12"}, {"volume", "0"}, {"scaleMode", "0"},
                          {"rotationMode", "0"}, {"file_path", path}, {"bgColor", "#000000"},
                          {"fontName", "Sans"}, {"fontColor", "#FFFFFF"}, {"fontAttributes", "b"},
                          {"alignment-H", "left"}, {"alignment-V", "top"}, {"keyList", "k1,k2"},
                          {"proxyService", "svc"}, {"fontSizeType", "point"}});
    }
    static std::string json(const ptree& tree) {
        std::ostringstream out;
        boost::property_tree::write_json(out, tree, false);
        std::string text = out.str();
        // write_json ends its output with a newline even in compact mode; dropping it lets tests
        // compare against literal JSON.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    static std::vector<std::string> keys(const ptree& object) {
        std::vector<std::string> k;
        for (const auto& kv : object) k.push_back(kv.first);
        return k;
    }
    static std::size_t areas_in(const ptree& request) {
        return request.get_child("dynamics").size();
    }
};

TEST_F(DynamicAreas, AreasAreBatchedByEightAcrossPrograms) {
    struct Case {
        std::vector<int> perProgram;
        std::vector<std::size_t> batches;
    };
    // Batches of at most eight areas span program boundaries. For example, 5 + 4 gives 8 then 1,
    // and 3, 0, 3 gives one batch of 6 because the empty program adds nothing. No areas gives no
    // request.
    for (const Case& c : {Case{{}, {}}, Case{{8}, {8}}, Case{{5, 4}, {8, 1}}, Case{{16}, {8, 8}},
                          Case{{3, 0, 3}, {6}}}) {
        list = std::make_unique<play_list>(1920, 1080, 3);
        int id = 0;
        for (int n : c.perProgram) {
            ptree& p = add_program();
            // The picture panel in each program must not count toward any batch.
            add_child(p, "picturepanel", {});
            for (int i = 0; i < n; ++i) area(p, id++);
        }
        list->GetDynamicParams({{"immediatelyPlay", "1"}, {"cover", "0"}}, true);
        std::vector<std::size_t> sizes;
        for (const auto& r : list->dynamicRequests) {
            sizes.push_back(areas_in(r));
            // The request keys come out as dynamics, cover, immediatelyPlay, regardless of the
            // order the options were given.
            EXPECT_EQ((std::vector<std::string>{"dynamics", "cover", "immediatelyPlay"}), keys(r));
        }
        EXPECT_EQ(c.batches, sizes);
        // There is one file list and one name list per request.
        EXPECT_EQ(c.batches.size(), list->requestFiles.size());
        EXPECT_EQ(c.batches.size(), list->requestNames.size());
    }
}

TEST_F(DynamicAreas, UnitRecordsDependOnTheType) {
    const std::string png = media_file("news.png", "news picture");
    const std::string odd = media_file("photos.old/clip.mp4", "clip");
    ptree& p = add_program();
    ptree& a3 = area(p, 3);
    unit(a3, "2", png);
    unit(a3, "5", png);
    unit(a3, "4", odd);
    ptree& a4 = area(p, 4);
    unit(a4, "1", png);
    // false asks for content names instead of raw paths, so the media files are hashed.
    list->GetDynamicParams({{"cover", "1"}}, false);

    ASSERT_EQ(1u, list->dynamicRequests.size());
    const ptree& dynamics = list->dynamicRequests[0].get_child("dynamics");
    const ptree& first = dynamics.begin()->second;
    // The area's own attributes come out sorted by name, with its units after them.
    EXPECT_EQ((std::vector<std::string>{"height", "id", "relativeProgram", "runMode",
                                        "transparency", "updateFrequency", "width", "xCoord",
                                        "yCoord", "unit"}),
              keys(first));
    std::vector<const ptree*> units;
    for (const auto& u : first.get_child("unit")) units.push_back(&u.second);
    ASSERT_EQ(3u, units.size());
    const std::string md5png = md5_of("news picture");
    // A type-2 unit keeps only content, gifFlag, order, stayTime, stuntSpeed, stuntType and type.
    // The content is the content MD5, then the unit's order in the area, then the area id, then
    // the extension: here 0 and 3.
    EXPECT_EQ(R"({"content":")" + md5png +
                  R"(_0_3.png","gifFlag":"0","order":"0","stayTime":"3","stuntSpeed":"2","stuntType":"1","type":"2"})",
              json(*units[0]));
    // A type-5 unit also keeps the text attributes, sends keyList as indexList and keeps
    // proxyService.
    EXPECT_EQ((std::vector<std::string>{"alignment-H", "alignment-V", "bgColor", "content",
                                        "fontAttributes", "fontColor", "fontName", "fontSize",
                                        "fontSizeType", "gifFlag", "indexList", "order",
                                        "proxyService", "stayTime", "stuntSpeed", "stuntType",
                                        "type"}),
              keys(*units[1]));
    EXPECT_EQ("k1,k2", units[1]->get<std::string>("indexList"));
    EXPECT_EQ("svc", units[1]->get<std::string>("proxyService"));
    // A type-4 unit keeps keyList under its own name and gets no indexList.
    EXPECT_EQ(units[2]->find("indexList"), units[2]->not_found());
    EXPECT_EQ("k1,k2", units[2]->get<std::string>("keyList"));
    // The extension comes from the file name alone: a folder's "." never
    // puts "/" into a part name.
    EXPECT_EQ(md5_of("clip") + "_2_3.mp4", units[2]->get<std::string>("content"));

    // Source paths are listed per unit in request order, with repeats kept, so the png appears
    // three times.
    EXPECT_EQ((std::vector<std::string>{png, png, odd, png}), list->requestFiles[0]);
    EXPECT_EQ((std::vector<std::string>{md5png + "_0_3.png", md5png + "_1_3.png",
                                        md5_of("clip") + "_2_3.mp4", md5png + "_0_4.png"}),
              list->requestNames[0]);
    // In both tests an area holding a type-4 unit is marked save; area 4 here holds only a type-1
    // unit.
    EXPECT_EQ("save", list->areaMarks["3"]);
    EXPECT_EQ("temp", list->areaMarks["4"]);

    // The unit update lists every unit with its area's id.
    list->GetUpdateDynamicUnitParams(false);
    const ptree& all = list->unitRequest.get_child("dynamics");
    ASSERT_EQ(4u, all.size());
    EXPECT_EQ(R"({"content":")" + md5png + R"(_0_4.png","id":"4","order":"0"})",
              json(std::prev(all.end())->second));
    ASSERT_EQ(1u, list->requestFiles.size());
    EXPECT_EQ(4u, list->requestNames[0].size());
}

TEST_F(DynamicAreas, RawPathsHashNothingAndLeaveEmptyLists) {
    ptree& p = add_program();
    // Nine areas give two batches, 8 and 1, and every unit points at a path with no extension.
    for (int id = 0; id < 9; ++id) unit(area(p, id), "2", "/nowhere/without-extension");
    list->GetDynamicParams({}, true);
    ASSERT_EQ(2u, list->dynamicRequests.size());
    // The empty key segments step into array elements, which property trees store under empty
    // names.
    EXPECT_EQ("/nowhere/without-extension",
              list->dynamicRequests[1].get<std::string>("dynamics..unit..content"));
    // Raw paths send the path itself, so no file is listed for upload.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{}, {}}), list->requestFiles);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{}, {}}), list->requestNames);
    list->GetUpdateDynamicUnitParams(true);
    EXPECT_EQ(9u, list->unitRequest.get_child("dynamics").size());
    EXPECT_EQ((std::vector<std::vector<std::string>>{{}}), list->requestFiles);

    // Without raw paths, a file name without "." is refused, not sent.
    EXPECT_THROW(list->GetDynamicParams({}, false), std::invalid_argument);
}

TEST_F(DynamicAreas, ASecondCallReplacesAndMarksStay) {
    ptree& p = add_program();
    unit(area(p, 1), "4", "a.txt");
    for (int id = 2; id < 10; ++id) area(p, id);
    list->GetDynamicParams({}, true);
    ASSERT_EQ(2u, list->dynamicRequests.size());
    // Erasing every "dynamic" child leaves the program with area 7 alone, which has no units.
    p.erase("dynamic");
    area(p, 7);
    list->GetDynamicParams({}, true);
    ASSERT_EQ(1u, list->dynamicRequests.size());
    EXPECT_EQ("7", list->dynamicRequests[0].get<std::string>("dynamics..id"));
    EXPECT_EQ("save", list->areaMarks["1"]);  // never emptied
    // An area without units sends an empty unit value.
    EXPECT_EQ("", list->dynamicRequests[0].get<std::string>("dynamics..unit"));
}

TEST_F(DynamicAreas, ACancelledPlaylistBuildsNothingAndBadIdsRaise) {
    ptree& p = add_program();
    unit(area(p, 1), "2", "a.png");
    // Cancelling the upload makes both builders produce empty results instead of failing.
    list->transferClient.SetUpload(false);
    list->GetDynamicParams({}, true);
    EXPECT_TRUE(list->dynamicRequests.empty());
    list->GetUpdateDynamicUnitParams(true);
    EXPECT_EQ("", list->unitRequest.get<std::string>("dynamics"));
    EXPECT_TRUE(list->unitRequest.get_child("dynamics").empty());

    list = std::make_unique<play_list>(1920, 1080, 3);
    ptree& q = add_program();
    area(q, 1).put("<xmlattr>.id", "one");
    // A non-numeric id fails conversion with ptree_bad_data; a missing runMode fails the lookup
    // with ptree_bad_path.
    EXPECT_THROW(list->GetDynamicParams({}, true), boost::property_tree::ptree_bad_data);
    list = std::make_unique<play_list>(1920, 1080, 3);
    ptree& r = add_program();
    area(r, 1).get_child("<xmlattr>").erase("runMode");
    EXPECT_THROW(list->GetDynamicParams({}, true), boost::property_tree::ptree_bad_path);
}

}  // namespace
