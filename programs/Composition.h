// The frame shared by every composition builder: attribute puts, the copy of a
// panel into its program, the stacking counter and the failure values.
//
// A program, a panel and a unit are Boost property trees. The attributes of a
// node are the children of its "<xmlattr>" child, in the order put; the XML
// writer turns them into the element's attributes wherever that child stands.
#pragma once

#include "screenlink.h"

#include "protocol/Boundary.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace sl {

using ptree = boost::property_tree::ptree;

// The key of a node's attribute set.
extern const char* const kAttributes;

// The result of a failed builder that otherwise returns a panel handle: the
// pointer-sized value with all bits set.
inline void* failed_handle() noexcept {
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
}

// The attribute set of `node`, appended as its last child when it has none.
ptree& attributes(ptree& node);

// Puts one attribute: an existing attribute of that name gets the new value
// where it stands, a new one is appended after the others.
void put_attr(ptree& node, const std::string& name, const std::string& value);
void put_int(ptree& node, const std::string& name, int value);
void put_float(ptree& node, const std::string& name, float value);

// A text attribute. A null text cannot become a value: the put fails with
// the property tree's data error, after leaving the attribute present with
// an empty value if the node did not have it yet (an existing value stays).
void put_text(ptree& node, const std::string& name, const char* text);

// A panel's position, size and stacking number: "x", "y", "w", "h", "zOrder".
void put_area(ptree& panel, int x, int y, int w, int h, int zOrder);

// "fontSizeType" = "point": font sizes are always in points, no caller
// chooses the unit.
void put_point_size(ptree& node);

// A float as an attribute text: at most 7 significant digits, the text of
// printf's "%.7g" in the "C" locale, whatever locale the host has set.
std::string float_text(float value);

// Appends a copy of `panel` as the last child `tag` of the program tree's
// "program" element (made when missing).
void append_to_program(void* program, const char* tag, const ptree& panel);

// Whether a panel kind takes its "zOrder" from AREA_ORDER.
enum class Stacking { none, counted };

// A panel builder on the caller's panel handle. `put(panel, zOrder)` puts
// the kind's attributes in their order; the panel is then copied into the
// program and, for a counted kind, AREA_ORDER advances. A null program or
// panel fails before anything is put. Any other failure (a null text) leaves
// what was put on the handle. Either way nothing is attached, AREA_ORDER is
// kept and the result is the all-bits-set handle.
template <class Put>
void* attach_panel(const char* where, void* program, void* panel, const char* tag,
                   Stacking stacking, Put&& put) noexcept {
    if (!given(program, panel)) return failed_handle();
    return guard(where, failed_handle(), [&]() -> void* {
        ptree& tree = *static_cast<ptree*>(panel);
        put(tree, AREA_ORDER);
        append_to_program(program, tag, tree);
        if (stacking == Stacking::counted) ++AREA_ORDER;
        return panel;
    });
}

// A builder that makes its own panel (it holds no units): the same steps on
// a tree of its own, released at the end; 0 or -1 (also for a null program).
template <class Put>
int attach_own_panel(const char* where, void* program, const char* tag, Put&& put) noexcept {
    if (!given(program)) return -1;
    return guard(where, -1, [&]() -> int {
        ptree tree;
        put(tree, AREA_ORDER);
        append_to_program(program, tag, tree);
        ++AREA_ORDER;
        return 0;
    });
}

// A unit builder: the attributes go onto a local tree and only a complete
// unit is appended to the panel, so a failed call (a null text, or a null
// panel) leaves the panel as it was.
template <class Put>
int add_unit(const char* where, void* panel, const char* tag, Put&& put) noexcept {
    if (!given(panel)) return -1;
    return guard(where, -1, [&]() -> int {
        ptree unit;
        put(unit);
        static_cast<ptree*>(panel)->push_back(ptree::value_type(tag, std::move(unit)));
        return 0;
    });
}

}  // namespace sl
