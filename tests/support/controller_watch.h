// What a call left on the controller: one check for every test of a
// failure path.
//
// A call that fails part-way must still leave the controller as a careful
// client would: every session it opened logged out (one-shot forms), every
// switch it turned on turned off again, and nothing placed that was not
// uploaded whole or whose content is not what its digest name says. The
// return code cannot show any of that; the emulator can. A ControllerWatch
// is made from the emulator before the call under test (it notes the open
// sessions, the two switches, the stored files and how far the placement
// and removal records reach) and asked once after it:
//
//     sltest::ControllerWatch watch(*controller);          // before the call
//     controller->script("MoveFile", emu::Script::error(4006, "full"));
//     EXPECT_EQ(4006, send_logo(ip, port, "mirel", "mirel", ...));
//     EXPECT_TRUE(watch.clean());                           // one-shot form
//
//     sltest::ControllerWatch watch(*controller);          // handle form
//     EXPECT_NE(0, send_logo_dwhand(handle, ...));
//     EXPECT_TRUE(watch.clean(sltest::Form::Handle));
//
// and, for a call that is not asked to delete anything, that no stored file
// was lost (an old copy removed before its new one was whole):
//
//     EXPECT_TRUE(watch.kept());
//
// A failure names each thing left, e.g.
//     left on the controller: session 3f0c... opened by the call is still
//     open; uploads switched on by the call are still on; share/9e10....png
//     placed by MoveFile (seq 7) from an incomplete upload (1000 of 5000
//     bytes)
//
// Forms: Form::OneShot (the default) wants no session opened by the call
// still open. Form::Handle is for calls on a session the host holds: that
// session was open before and stays open; no other session may be left,
// except that one new session may take the place of the handle's own when
// that one ended (a re-login after a controller restart).
//
// What the call found is its own business: a session or a switch that was
// already open or on before the watch was made is not counted. The check
// reads a few small records of the emulator: it is cheap, and may be asked
// as often as a test likes. Make a new watch for each call under test, or
// call reset() between calls.
//
// More checks, each asked on its own:
//
//     EXPECT_TRUE(watch.no_chunks_while_off());   // no chunk met switched-off uploads
//     watch.own(handleSession);                   // the handle's session id
//     EXPECT_TRUE(watch.sessions_kept());         // no other session ended by the call
//     EXPECT_TRUE(watch.session_works([&] {       // the handle still works
//         return get_barcode_dwhand(handle, text); }));
//     watch.watch_local(path, {old + whole});     // before the call
//     EXPECT_TRUE(watch.local_kept());            // unchanged, or one of the whole forms
//
// no_chunks_while_off() fails for an upload chunk that reached the
// controller while its uploads were off (answered 403 "Upload disabled"): a
// call sends no chunk once its switch-on was refused, and no call switches
// uploads off under another one (a test that sends chunks on purpose
// without a switch asks clean() only).
// sessions_kept() fails naming each session open before the call that the
// call ended (other than the handle's own, which a re-login may replace or
// a logout end). session_works() runs a call on the handle and fails when it
// does not return 0. local_kept() compares the host's files: each watched
// file must hold what it held (or still be absent), or one of the whole
// forms given for it; a file cut short or holding an error page fails it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "emulator/emulator.h"

namespace sltest {

enum class Form {
    OneShot,  // the call opens and closes sessions of its own
    Handle,   // the call works on a session the host holds
};

class ControllerWatch {
public:
    explicit ControllerWatch(const emu::Controller& controller) : controller_(controller) { reset(); }

    // Takes the snapshot again: what is there now counts as found.
    void reset() {
        sessions_.clear();
        for (const auto& s : controller_.sessions()) sessions_.insert(s.id);
        uploads_ = controller_.uploads_enabled();
        downloads_ = controller_.downloads_enabled();
        const auto names = controller_.file_names();
        files_.assign(names.begin(), names.end());
        placements_ = controller_.placements().size();
        removals_ = controller_.removals().size();
        try {
            from_seq_ = controller_.last().seq + 1;
        } catch (const std::out_of_range&) {
            from_seq_ = 0;
        }
        for (auto& local : locals_) local.before = read_local(local.path);
    }

    // The session of the host's handle: the one that sessions_kept() lets
    // the call end or replace.
    void own(std::string sessionId) { own_ = std::move(sessionId); }

    // Success when the call left nothing behind; otherwise a failure that
    // names every session, switch, placement and lost file it left.
    ::testing::AssertionResult clean(Form form = Form::OneShot) const {
        std::vector<std::string> left;

        std::set<std::string> now;
        for (const auto& s : controller_.sessions()) now.insert(s.id);
        std::vector<std::string> opened;
        for (const auto& id : now)
            if (!sessions_.count(id)) opened.push_back(id);
        if (form == Form::Handle) {
            const bool replaced = std::any_of(sessions_.begin(), sessions_.end(),
                                              [&](const std::string& id) { return !now.count(id); });
            if (replaced && !opened.empty()) opened.erase(opened.begin());
        }
        for (const auto& id : opened) left.push_back("session " + id + " opened by the call is still open");

        if (!uploads_ && controller_.uploads_enabled()) left.push_back("uploads switched on by the call are still on");
        if (!downloads_ && controller_.downloads_enabled())
            left.push_back("downloads switched on by the call are still on");

        const auto placements = controller_.placements();
        for (std::size_t i = placements_; i < placements.size(); ++i) {
            const emu::Placement& p = placements[i];
            const std::string what = p.name + " placed by " + p.function + " (seq " + std::to_string(p.seq) + ")";
            if (!p.whole) {
                left.push_back(what + (p.total >= 0 ? " from an incomplete upload (" + std::to_string(p.size) +
                                                          " of " + std::to_string(p.total) + " bytes)"
                                                    : " from a file that was not whole"));
            }
            if (!p.digest_matches) left.push_back(what + " does not hold the content its digest name says");
        }


        return verdict("left on the controller: ", left);
    }

    // For a call that is not asked to delete anything (an upload, a
    // placement, a transfer): success when every file stored before it is
    // still stored; otherwise a failure naming each file gone and what
    // removed it. (What replaced a file is clean()'s business.)
    ::testing::AssertionResult kept() const {
        std::vector<std::string> lost;
        const auto removals = controller_.removals();
        for (const auto& name : files_) {
            if (controller_.has_file(name)) continue;
            std::string how = "gone";
            for (std::size_t i = removals_; i < removals.size(); ++i)
                if (removals[i].name == name)
                    how = removals[i].function.empty() ? "deleted by the test"
                                                       : "deleted by " + removals[i].function + " (seq " +
                                                             std::to_string(removals[i].seq) + ")";
            lost.push_back(name + " " + how);
        }
        return verdict("files stored before the call were lost: ", lost);
    }

    // Success when no upload chunk of the call met switched-off uploads.
    ::testing::AssertionResult no_chunks_while_off() const {
        std::size_t refused = 0;
        for (const auto& r : controller_.requests())
            if (r.seq >= from_seq_ && r.path == "/upload" && r.status == 403 && r.reply == "Upload disabled") ++refused;
        if (refused == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << refused << " upload chunk(s) sent while uploads were off";
    }

    // Success when every session open before the call is still open, but
    // the handle's own (own()).
    ::testing::AssertionResult sessions_kept() const {
        std::vector<std::string> ended;
        for (const auto& id : sessions_)
            if (id != own_ && !controller_.session_alive(id)) ended.push_back("session " + id + " open before the call was ended by it");
        return verdict("sessions of others ended: ", ended);
    }

    // Success when `probe`, a call on the handle, returns 0.
    template <class Probe>
    ::testing::AssertionResult session_works(Probe probe) const {
        const int code = probe();
        if (code == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the handle's session no longer works: a call on it returned " << code;
    }

    // Notes a host file (its content, or that it is absent) and the whole
    // forms it may take instead.
    void watch_local(const std::string& path, std::vector<std::string> whole = {}) {
        locals_.push_back(Local{path, read_local(path), std::move(whole)});
    }

    // Success when every watched host file holds what it held, or one of its
    // whole forms.
    ::testing::AssertionResult local_kept() const {
        std::vector<std::string> changed;
        for (const auto& local : locals_) {
            const std::optional<std::string> now = read_local(local.path);
            if (now == local.before) continue;
            if (now && std::find(local.whole.begin(), local.whole.end(), *now) != local.whole.end()) continue;
            changed.push_back(local.path + (now ? " holds " + std::to_string(now->size()) + " bytes, neither what it held (" +
                                                      (local.before ? std::to_string(local.before->size()) + " bytes" : "absent") +
                                                      ") nor a whole form"
                                                : " is gone"));
        }
        return verdict("host files changed: ", changed);
    }

private:
    struct Local {
        std::string path;
        std::optional<std::string> before;
        std::vector<std::string> whole;
    };
    static std::optional<std::string> read_local(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    static ::testing::AssertionResult verdict(const char* heading, const std::vector<std::string>& items) {
        if (items.empty()) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << heading;
        for (std::size_t i = 0; i < items.size(); ++i) failure << (i ? "; " : "") << items[i];
        return failure;
    }

    const emu::Controller& controller_;
    std::set<std::string> sessions_;
    bool uploads_ = false, downloads_ = false;
    std::vector<std::string> files_;
    std::size_t placements_ = 0, removals_ = 0;
    std::uint64_t from_seq_ = 0;
    std::string own_;
    std::vector<Local> locals_;
};

}  // namespace sltest
