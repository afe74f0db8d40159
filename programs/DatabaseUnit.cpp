// The database unit: the query, paging and table look of a database panel,
// built on a handle of its own that collects row, column and cell formats
// before the unit's attributes are put and a copy goes to the panel.
//
// The host's records are packed; each field is read by value (never bound
// to a reference or pointer, which a packed member may not carry).
#include "programs/Composition.h"

using sl::ptree;
using sl::put_int;
using sl::put_point_size;
using sl::put_text;

namespace {

// The font size, its unit, the font attributes, alignments and line breaks:
// the same fields, in the same order, in the unit and in every format.
template <class Record>
void put_text_layout(ptree& node, const Record& info) {
    put_int(node, "fontSize", info.fontSize);
    put_point_size(node);
    put_text(node, "fontAttributes", info.fontAttributes);
    put_text(node, "alignment_H", info.alignment_H);
    put_text(node, "alignment_V", info.alignment_V);
    put_int(node, "autoLF", info.autoLF);
}

// What row, column and cell formats share, from "bgColor" on; "content" of
// a cell comes before it.
template <class Record>
void put_format_look(ptree& f, const Record& info) {
    put_text(f, "bgColor", info.bgColor);
    put_text(f, "fontName", info.fontName);
    put_text(f, "fontColor", info.fontColor);
    put_text_layout(f, info);
}

}  // namespace

extern "C" {

int add_db_unit(void* panel, void* unit, const DBUnitInfo* info) {
    if (!sl::given(panel, unit, info)) return -1;
    return sl::guard("add_db_unit", -1, [&]() -> int {
        // Put onto the handle itself: a null text stops here and leaves what
        // was put before it (and that attribute empty when it was new).
        ptree& u = *static_cast<ptree*>(unit);
        const DBUnitInfo& r = *info;
        put_text(u, "dbType", r.dbType);
        put_text(u, "host", r.host);
        put_int(u, "port", r.port);
        put_text(u, "user", r.user);
        put_text(u, "password", r.password);
        put_text(u, "dbName", r.dbName);
        put_text(u, "tableName", r.tableName);
        put_text(u, "queryCommand", r.queryCommand);
        put_int(u, "pageStayTime", r.pageStayTime);
        put_text(u, "bgImage", r.bgImage);
        put_text(u, "oddLinesBgColor", r.oddLinesBgColor);
        put_text(u, "evenLinesBgColor", r.evenLinesBgColor);
        put_text(u, "oddLinesFontColor", r.oddLinesFontColor);
        put_text(u, "evenLinesFontColor", r.evenLinesFontColor);
        put_text(u, "fontName", r.fontName);
        put_text_layout(u, r);
        put_int(u, "rowToColumn", r.rowToColumn);
        put_int(u, "displayFieldName", r.displayFieldName);
        put_int(u, "paintTable", r.paintTable);
        put_int(u, "tableLineWidth", r.tableLineWidth);
        put_text(u, "tableLinear", r.tableLinear);
        put_text(u, "tableLineColor", r.tableLineColor);
        put_int(u, "displayRows", r.displayRows);
        put_int(u, "displayColumns", r.displayColumns);
        static_cast<ptree*>(panel)->push_back(ptree::value_type("dbUnit", u));
        return 0;
    });
}

int add_db_unit_specifyrow(void* unit, const SpecifyRowInfo* info) {
    if (!sl::given(info)) return -1;
    return sl::add_unit("add_db_unit_specifyrow", unit, "specifyRow", [&](ptree& f) {
        put_int(f, "row", info->row);
        put_int(f, "rowHeight", info->rowHeight);
        put_format_look(f, *info);
    });
}

int add_db_unit_specifycolumn(void* unit, const SpecifyColumnInfo* info) {
    if (!sl::given(info)) return -1;
    return sl::add_unit("add_db_unit_specifycolumn", unit, "specifyColumn", [&](ptree& f) {
        put_int(f, "column", info->column);
        put_int(f, "columnWidth", info->columnWidth);
        put_format_look(f, *info);
    });
}

int add_db_unit_specifycell(void* unit, const SpecifyCellInfo* info) {
    if (!sl::given(info)) return -1;
    return sl::add_unit("add_db_unit_specifycell", unit, "specifyCell", [&](ptree& f) {
        put_int(f, "row", info->row);
        put_int(f, "column", info->column);
        put_text(f, "content", info->content);
        put_format_look(f, *info);
    });
}

}  // extern "C"
