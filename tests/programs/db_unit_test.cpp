// The database unit: its formats and attributes on the unit handle, the copy
// each add_db_unit takes, the partial state a null field leaves, and the
// packed records the host fills.
#include "programs/composition_fixture.h"

#include <cstring>
#include <functional>

using namespace sltest;

namespace {

DBUnitInfo record() {
    DBUnitInfo r;
    // Zeroing the record first keeps every reserved field and any field not set below at 0.
    std::memset(&r, 0, sizeof r);
    r.bgImage = "/m/bg.png";
    r.pageStayTime = 15;
    r.dbType = "mysql";
    r.host = "127.0.0.1";
    r.port = 80;
    r.user = "reader";
    r.password = "pw";
    r.dbName = "shop";
    r.queryCommand = "select * from t";
    r.oddLinesBgColor = "#111";
    r.evenLinesBgColor = "#222";
    r.oddLinesFontColor = "#333";
    r.evenLinesFontColor = "#444";
    r.fontName = "Sans";
    r.fontSize = 12;
    r.fontAttributes = "bold";
    r.alignment_H = "left";
    r.alignment_V = "top";
    r.autoLF = 1;
    r.rowToColumn = 0;
    r.displayFieldName = 1;
    r.paintTable = 1;
    r.tableLineWidth = 2;
    r.tableLinear = "solid";
    r.tableLineColor = "#555";
    r.displayRows = 0;
    r.displayColumns = 4;
    r.tableName = "t";
    return r;
}

// The writer's order differs from the record's: tableName comes before queryCommand, pageStayTime
// and bgImage. fontSizeType="point" is inserted although the record has no such field. That makes
// 29 attributes.
const char* const kRecordXml =
    "dbType=\"mysql\" host=\"127.0.0.1\" port=\"80\" user=\"reader\" password=\"pw\" "
    "dbName=\"shop\" tableName=\"t\" queryCommand=\"select * from t\" pageStayTime=\"15\" "
    "bgImage=\"/m/bg.png\" oddLinesBgColor=\"#111\" evenLinesBgColor=\"#222\" "
    "oddLinesFontColor=\"#333\" evenLinesFontColor=\"#444\" fontName=\"Sans\" fontSize=\"12\" "
    "fontSizeType=\"point\" fontAttributes=\"bold\" alignment_H=\"left\" alignment_V=\"top\" "
    "autoLF=\"1\" rowToColumn=\"0\" displayFieldName=\"1\" paintTable=\"1\" "
    "tableLineWidth=\"2\" tableLinear=\"solid\" tableLineColor=\"#555\" displayRows=\"0\" "
    "displayColumns=\"4\"";

SpecifyRowInfo row_format() {
    SpecifyRowInfo r;
    std::memset(&r, 0, sizeof r);
    r.row = 2;
    r.rowHeight = 20;
    r.bgColor = "#a";
    r.fontName = "Mono";
    r.fontColor = "#b";
    r.fontSize = 10;
    // An empty fontAttributes text is written as an empty attribute; only a null text makes a
    // format fail.
    r.fontAttributes = "";
    r.alignment_H = "center";
    r.alignment_V = "middle";
    r.autoLF = 0;
    return r;
}

SpecifyColumnInfo column_format() {
    SpecifyColumnInfo c;
    std::memset(&c, 0, sizeof c);
    c.column = 3;
    c.columnWidth = 40;
    c.bgColor = "#c";
    c.fontName = "Serif";
    c.fontColor = "#d";
    c.fontSize = 11;
    c.fontAttributes = "italic";
    c.alignment_H = "right";
    c.alignment_V = "bottom";
    c.autoLF = 1;
    return c;
}

SpecifyCellInfo cell_format() {
    SpecifyCellInfo c;
    std::memset(&c, 0, sizeof c);
    c.row = 1;
    c.column = 2;
    c.content = "sum";
    c.bgColor = "#e";
    c.fontName = "Sans";
    c.fontColor = "#f";
    c.fontSize = 9;
    c.fontAttributes = "b";
    c.alignment_H = "left";
    c.alignment_V = "top";
    // A negative autoLF is written as "-1" unchanged.
    c.autoLF = -1;
    return c;
}

// Gives each test a fresh panel and unit handle. TearDown deletes the unit before the panel and
// only then runs the base teardown.
class DatabaseUnit : public Composition {
protected:
    void SetUp() override {
        Composition::SetUp();
        panel = create_db();
        unit = create_db_unit();
    }
    void TearDown() override {
        delete_db_unit(unit);
        delete_db(panel);
        Composition::TearDown();
    }
    void* panel = nullptr;
    void* unit = nullptr;
};

TEST_F(DatabaseUnit, FormatsThenAttributesGoIntoThePanelAndTheProgram) {
    const SpecifyRowInfo row = row_format();
    const SpecifyColumnInfo column = column_format();
    const SpecifyCellInfo cell = cell_format();
    const DBUnitInfo info = record();
    ASSERT_EQ(add_db_unit_specifyrow(unit, &row), 0);
    ASSERT_EQ(add_db_unit_specifycell(unit, &cell), 0);
    // The formats go in as row, cell, column, and the XML keeps that order with no regrouping by
    // kind.
    ASSERT_EQ(add_db_unit_specifycolumn(unit, &column), 0);
    ASSERT_EQ(add_db_unit(panel, unit, &info), 0);
    ASSERT_EQ(add_db(program, panel, 0, 0, 100, 50, 0), panel);

    // The attribute set stands after the formats on the handle; the writer
    // puts it on the element all the same.
    EXPECT_EQ(tree(unit).back().first, "<xmlattr>");
    EXPECT_EQ(panels_xml(program),
              std::string("<databasepanel x=\"0\" y=\"0\" w=\"100\" h=\"50\" zOrder=\"0\" "
                          "transparency=\"0\"><dbUnit ") +
                  kRecordXml +
                  "><specifyRow row=\"2\" rowHeight=\"20\" bgColor=\"#a\" fontName=\"Mono\" "
                  "fontColor=\"#b\" fontSize=\"10\" fontSizeType=\"point\" fontAttributes=\"\" "
                  "alignment_H=\"center\" alignment_V=\"middle\" autoLF=\"0\"/>"
                  "<specifyCell row=\"1\" column=\"2\" content=\"sum\" bgColor=\"#e\" "
                  "fontName=\"Sans\" fontColor=\"#f\" fontSize=\"9\" fontSizeType=\"point\" "
                  "fontAttributes=\"b\" alignment_H=\"left\" alignment_V=\"top\" autoLF=\"-1\"/>"
                  "<specifyColumn column=\"3\" columnWidth=\"40\" bgColor=\"#c\" "
                  "fontName=\"Serif\" fontColor=\"#d\" fontSize=\"11\" fontSizeType=\"point\" "
                  "fontAttributes=\"italic\" alignment_H=\"right\" alignment_V=\"bottom\" "
                  "autoLF=\"1\"/></dbUnit></databasepanel>");
    // One database panel consumed exactly one stacking number.
    EXPECT_EQ(AREA_ORDER, 1);
}

TEST_F(DatabaseUnit, EachAddTakesACopyAndLaterFormatsStayOnTheHandle) {
    DBUnitInfo first = record();
    DBUnitInfo second = record();
    second.host = "127.0.0.2";
    second.port = 3306;
    const SpecifyRowInfo row = row_format();
    // The first copy is taken before any format exists on the handle.
    ASSERT_EQ(add_db_unit(panel, unit, &first), 0);
    ASSERT_EQ(add_db_unit_specifyrow(unit, &row), 0);
    // The second add copies the handle as it stands now, with one row format and the second
    // record's values.
    ASSERT_EQ(add_db_unit(panel, unit, &second), 0);
    ASSERT_EQ(add_db_unit_specifyrow(unit, &row), 0);

    ASSERT_EQ(tree(panel).count("dbUnit"), 2u);
    auto it = tree(panel).begin();
    const ptree& copy1 = it->second;
    const ptree& copy2 = (++it)->second;
    EXPECT_EQ(copy1.get<std::string>("<xmlattr>.host"), "127.0.0.1");
    EXPECT_EQ(copy1.get<std::string>("<xmlattr>.port"), "80");
    EXPECT_EQ(copy1.count("specifyRow"), 0u);
    EXPECT_EQ(copy2.get<std::string>("<xmlattr>.host"), "127.0.0.2");
    EXPECT_EQ(copy2.get<std::string>("<xmlattr>.port"), "3306");
    EXPECT_EQ(copy2.count("specifyRow"), 1u);
    // The handle keeps accumulating formats, two rows after the second add_db_unit_specifyrow. The
    // copies stay as they were taken, with 0 and 1 rows.
    EXPECT_EQ(tree(unit).count("specifyRow"), 2u);
    // The second record replaced the values where they stood.
    EXPECT_EQ(tree(unit).get_child("<xmlattr>").size(), 29u);
}

TEST_F(DatabaseUnit, ReservedFieldsAreNeverRead) {
    DBUnitInfo plain = record();
    DBUnitInfo noisy = record();
    noisy.reserved1 = -1;
    noisy.reserved4 = 0x7fffffff;
    noisy.reserved8 = 12345;
    noisy.reserved19 = 99;
    SpecifyRowInfo row = row_format();
    SpecifyCellInfo cell = cell_format();
    row.reserved7 = 77;
    cell.reserved8 = 88;
    // A second handle gets the same formats, but with reserved fields set, so both units differ
    // only in those fields.
    void* other = create_db_unit();
    ASSERT_EQ(add_db_unit_specifyrow(other, &row), 0);
    ASSERT_EQ(add_db_unit_specifycell(other, &cell), 0);
    ASSERT_EQ(add_db_unit(panel, other, &noisy), 0);
    const SpecifyRowInfo cleanRow = row_format();
    const SpecifyCellInfo cleanCell = cell_format();
    ASSERT_EQ(add_db_unit_specifyrow(unit, &cleanRow), 0);
    ASSERT_EQ(add_db_unit_specifycell(unit, &cleanCell), 0);
    ASSERT_EQ(add_db_unit(panel, unit, &plain), 0);
    auto it = tree(panel).begin();
    const std::string noisyXml = element_xml("dbUnit", it->second);
    EXPECT_EQ(noisyXml, element_xml("dbUnit", (++it)->second));
    // This confirms the compared XML carries full attributes, so equality does not come from two
    // empty elements.
    EXPECT_NE(noisyXml.find("fontSizeType=\"point\""), std::string::npos);
    // The fixture deletes only its own unit, so this extra handle is released here.
    delete_db_unit(other);
}

TEST_F(DatabaseUnit, NullFieldLeavesThePartialAttributesOnTheHandleOnly) {
    DBUnitInfo info = record();
    info.user = nullptr;
    EXPECT_EQ(add_db_unit(panel, unit, &info), -1);
    EXPECT_EQ(tree(panel).count("dbUnit"), 0u);
    // Attributes are written in order until the null user, which is written empty. The panel gets
    // no copy.
    EXPECT_EQ(attrs(unit), "dbType=mysql;host=127.0.0.1;port=80;user=;");

    // A handle that already holds the attribute keeps its earlier value, and
    // the attributes after the null one are not touched.
    const DBUnitInfo good = record();
    ASSERT_EQ(add_db_unit(panel, unit, &good), 0);
    DBUnitInfo later = record();
    later.host = "127.0.0.9";
    later.password = nullptr;
    later.dbName = "other";
    EXPECT_EQ(add_db_unit(panel, unit, &later), -1);
    // The panel still holds only the copy from the good add.
    EXPECT_EQ(tree(panel).count("dbUnit"), 1u);
    EXPECT_EQ(tree(unit).get<std::string>("<xmlattr>.host"), "127.0.0.9");
    EXPECT_EQ(tree(unit).get<std::string>("<xmlattr>.password"), "pw");
    EXPECT_EQ(tree(unit).get<std::string>("<xmlattr>.dbName"), "shop");
}

TEST_F(DatabaseUnit, NullFieldOfAFormatAddsNothing) {
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    SpecifyRowInfo row = row_format();
    row.alignment_V = nullptr;
    SpecifyColumnInfo column = column_format();
    column.bgColor = nullptr;
    SpecifyCellInfo cell = cell_format();
    cell.content = nullptr;
    // Unlike add_db_unit, a format with a null field leaves nothing behind. Each case also checks
    // that the earlier cases left the handle empty.
    const Case cases[] = {
        {"row alignment_V", [&] { return add_db_unit_specifyrow(unit, &row); }},
        {"column bgColor", [&] { return add_db_unit_specifycolumn(unit, &column); }},
        {"cell content", [&] { return add_db_unit_specifycell(unit, &cell); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), -1);
        EXPECT_TRUE(tree(unit).empty());
    }
}

}  // namespace
