// The program transfer and the transfer functions of the exported interface.
//
// A transfer checks the controller (screen data, storage medium and its
// sizes), asks which files it holds already, uploads the rest on the
// playlist's own client (whose switch cancels and whose counter is the
// progress figure), and starts the new playlist. Its result is the
// playlist's status, written at every exit; a failure inside (an unreadable
// reply value, a file-system error, a failed build) is logged and becomes -1,
// since the exported interface is C and its host cannot catch; a build that
// finds the playlist cancelled becomes -10.
#include "programs/Transfer.h"

#include "programs/Build.h"
#include "programs/HostFiles.h"

#include "protocol/AdminFrame.h"
#include "protocol/Boundary.h"
#include "protocol/HttpClient.h"
#include "protocol/Placement.h"
#include "protocol/Sleep.h"
#include "protocol/TransferSwitch.h"
#include "protocol/Tunables.h"

#include "screenlink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
int BULLETIN_ORDER = 0;
}

namespace {

constexpr int kAlreadyThere = sl::kAlreadyHeld;
constexpr int kCancelled = -10;
constexpr int kPropertyFailed = 2010;
constexpr int kNoScreenData = 2011;
constexpr int kOverTotal = 60;
constexpr int kOverFree = 50;
constexpr std::size_t kFindBatch = 30;

// The remote path without its leading "/": the name the controller knows.
std::string remote_name(const std::string& remotePath) {
    return !remotePath.empty() && remotePath[0] == '/' ? remotePath.substr(1) : remotePath;
}

// The last component of the remote path without its extension: the file's
// MD5 for every file of a build.
std::string upload_key(const std::string& remotePath) {
    const std::size_t slash = remotePath.rfind('/');
    std::string last = slash == std::string::npos ? remotePath : remotePath.substr(slash + 1);
    const std::size_t dot = last.rfind('.');
    if (dot != std::string::npos) last.erase(dot);
    return last;
}

// Whether an upload-list entry is a file the build wrote itself (a program
// or playlist file) rather than a host's media file, which the build only
// names: media go to "/share/", whatever their local names.
bool generated_by_build(const std::string& remotePath) {
    return remotePath.rfind("/programs/", 0) == 0 || remotePath.rfind("/lists/", 0) == 0;
}

// The first file of the last build (a program or playlist file) whose name
// no longer holds the very file that build placed (the host emptied the
// folder, another build put its own there), or null while they all do.
const sl::PlacedFile* moved_build_file(const play_list& list) {
    for (const sl::PlacedFile& file : list.builtFiles)
        if (!sl::still_placed(file)) return &file;
    return nullptr;
}

// Whether a build may be sent as made: it completed, and each of its own
// files is still the file it placed; a changed one is logged.
bool build_whole(const play_list& list) {
    if (!list.built) {
        log("transfer: the playlist has no completed build");
        return false;
    }
    if (const sl::PlacedFile* moved = moved_build_file(list)) {
        log("transfer: " + moved->path + " changed since the build placed it; build the playlist again");
        return false;
    }
    return true;
}

// A reply value read as a decimal number; anything else fails the transfer.
long long reply_number(const FieldMap& reply, const std::string& key) {
    long long value = 0;
    if (!sl::reply_size(reply, key, value))
        throw std::runtime_error("reply value \"" + key + "\" is not a number");
    return value;
}

struct Transfer {
    QZPostFunc* session;  // null in a local export
    bool oneShot;
    std::string ip;
    std::string dir;
    play_list& list;
    int mode;
    long long* freeSize;
    long long* totalSize;
    bool made;
    bool save;
    bool talking = false;  // the transfer has begun its requests

    // A cancel ends the transfer at its next step. The session's requests
    // see it too (the CancelWatch of the send functions): the one in flight
    // ends at once, and every later one (the switch-off, the logout) waits
    // a short while at most, so a cancelled call returns soon even when the
    // link is down.
    bool cancelled() const { return !list.transferClient.GetUpload(); }

    // Ends the transfer with `code`; a one-shot session logs out first when
    // asked to.
    int finish(int code, bool logout) {
        if (logout && oneShot) sl::closing_logout(*session);
        return code;
    }

    // The bytes of every distinct remote file once: the controller stores a
    // file used twice (a picture in two programs) once.
    long long distinct_bytes() const {
        std::set<std::string> seen;
        long long bytes = 0;
        for (const auto& entry : list.uploadList)
            if (seen.insert(entry.second.first).second) bytes += entry.second.second;
        return bytes;
    }

    // Works out the bytes the controller still needs, 30 names a request.
    // Each distinct file is credited once, when the reply lists its name
    // with its size.
    int presence(long long& needed) {
        needed = distinct_bytes();
        std::set<std::string> credited;
        const auto& files = list.uploadList;
        for (std::size_t first = 0; first < files.size(); first += kFindBatch) {
            const std::size_t end = std::min(files.size(), first + kFindBatch);
            FieldMapList asked;
            for (std::size_t i = first; i < end; ++i)
                asked.push_back(FieldMap{{"filename", remote_name(files[i].second.first)}});
            FieldMapList reply;
            // A controller that forgot the session gets one new login, as at
            // every other step of the transfer.
            const auto ask = [&] { return session->FindFile(asked, reply); };
            const int code = session->OnceMoreIfForgotten(ask(), !sl::relay_route(ip), ask);
            if (code != 0) return code;
            if (cancelled()) return kCancelled;
            for (std::size_t i = first; i < end; ++i) {
                int64_t size = 0;
                const std::string name = remote_name(files[i].second.first);
                if (credited.count(name) == 0 && sl::held_size(reply, name, size) &&
                    size == files[i].second.second) {
                    needed -= files[i].second.second;
                    credited.insert(name);
                }
            }
        }
        return 0;
    }

    // 60 when the medium is too small, 50 when it has too little room left.
    int capacity(long long total, long long free, long long needed) {
        const int code = total < needed ? kOverTotal : free < needed ? kOverFree : 0;
        if (code != 0) {
            if (freeSize != nullptr) *freeSize = free;
            if (totalSize != nullptr) *totalSize = total;
        }
        return code;
    }

    // A file of the list is on the controller: it counts as sent whole,
    // whatever of it went in this transfer (nothing when the controller held
    // it, the rest when it held a part). Only this thread adds to the
    // counter now; the uploads added `sentBefore` + what went of this file.
    void count_in_place(long long sentBefore, long long size) {
        CHttpClient& counter = list.transferClient;
        counter.AddUploadBytes(size - (counter.GetUploadBytes() - sentBefore));
    }

    // A file is sent only while it is the file the build named. A media
    // file: while its identity (device, inode, size, times) is the one the
    // build read; one that is gone is left to the upload, which finds it
    // unreadable (999). A program or playlist file of a build sent as made:
    // while its name holds the very file that build placed. (One this call
    // built that an equal build running beside it replaced since holds the
    // same bytes, which the upload checks against the name: it goes.)
    bool as_built(std::size_t index) const {
        const std::string& local = list.uploadList[index].first;
        if (generated_by_build(list.uploadList[index].second.first)) {
            if (!made) return true;
            for (const sl::PlacedFile& file : list.builtFiles) {
                if (file.path != local || sl::still_placed(file)) continue;
                log("transfer: " + local + " changed since the build placed it; build the playlist again");
                return false;
            }
            return true;
        }
        const auto read = list.mediaRead.find(index);
        if (read == list.mediaRead.end()) return true;
        const std::optional<sl::FileIdentity> now = sl::identity_at(local);
        if (!now || *now == read->second) return true;
        log("transfer: " + local + " changed since the build named it " +
            list.uploadList[index].second.first + "; build the playlist again");
        return false;
    }

    // Deletes a program or list file the build wrote, once the controller
    // holds it: only while its name holds the very file the build placed
    // (an equal build's file there since stays). From the first, the build
    // is no longer whole.
    void delete_built(const std::string& local) {
        list.built = false;
        for (const sl::PlacedFile& file : list.builtFiles)
            if (file.path == local) sl::remove_placed(file);
    }

    // Uploads every file in order and stops at the first that fails; the
    // last code and the number of files actually sent come back.
    int upload_all(int& filesSent) {
        int last = 0;
        for (std::size_t index = 0; index < list.uploadList.size(); ++index) {
            const auto& entry = list.uploadList[index];
            const long long sentBefore = list.transferClient.GetUploadBytes();
            const std::string& local = entry.first;
            const std::string name = remote_name(entry.second.first);
            const std::string key = upload_key(entry.second.first);
            TLSInfo* tls = nullptr;
            if (!(mode == kTransferInsertList && oneShot)) {
                auto found = list.tlsMap.find(key);
                if (found != list.tlsMap.end()) tls = found->second;
            }
            if (!as_built(index)) {
                last = -1;
                break;
            }
            last = sl::upload_and_place(*session, ip, local, name, key, tls, &list.transferClient);
            if (last != kAlreadyThere) ++filesSent;
            const bool placed = sl::in_place(last);
            // A program or list file the build wrote is not kept once the
            // controller holds it; one that failed stays for a retry. The
            // host's own files are never deleted, whatever their names.
            if (mode == kTransferInsertList && placed && generated_by_build(entry.second.first))
                delete_built(local);
            if (!placed) break;
            count_in_place(sentBefore, entry.second.second);
            ++list.filesDone;
        }
        return last;
    }

    // Copies every file of the list into dir, laid out like the controller's
    // storage: its folders are made and entered without following a link,
    // and what a killed export left in them is removed first. A file already
    // there counts when it is exactly the one named (size and MD5); anything
    // else there is replaced, through a temporary name, so a final name
    // never holds a part of a file, and only by a copy whose bytes are those
    // its name says. Each distinct name is checked (or copied) once. The
    // copies are made durable and placed together (sl::PlacementBatch), and
    // the folders synced once at the end. A cancel ends the export with -10
    // between files or within a copy.
    int export_local() {
        const sl::Folder root = sl::Folder::open(dir, true);
        const sl::Folder folders[] = {root.enter("share"), root.enter("programs"),
                                      root.enter("lists")};
        const char* const names[] = {"share", "programs", "lists"};
        for (const sl::Folder& folder : folders) {
            folder.fd();  // a link there is refused before anything is written
            sl::remove_abandoned(folder, sl::kCopyNames);
        }
        const auto go_on = [this] { return list.transferClient.GetUpload(); };
        sl::PlacementBatch batch;
        std::set<std::string> done;
        for (const auto& entry : list.uploadList) {
            if (!go_on()) return kCancelled;
            const std::string remote = remote_name(entry.second.first);
            const std::size_t slash = remote.find('/');
            const char* const* named =
                std::find(std::begin(names), std::end(names), remote.substr(0, slash));
            const std::string file = slash == std::string::npos ? "" : remote.substr(slash + 1);
            if (named == std::end(names) || file.empty() || file.find('/') != std::string::npos)
                throw std::runtime_error("no place for " + remote + " in an export");
            const sl::Folder& folder = folders[named - std::begin(names)];
            const long long size = entry.second.second;
            const std::string md5 = upload_key(entry.second.first);
            if (done.insert(remote).second && !sl::holds_exactly(folder, file, size, md5) &&
                !sl::copy_into_place(entry.first, folder, file, size, md5, go_on, batch))
                return kCancelled;
            list.transferClient.AddUploadBytes(size);
            ++list.filesDone;
        }
        // The folders made lie in the export's own.
        batch.finish({&root, &folders[0], &folders[1], &folders[2]});
        return 0;
    }

    int run() {
        // Progress starts over with each transfer: bytes and files of an
        // earlier one are not this one's. A build inside resets the bytes
        // and the time base once more at its end.
        list.transferClient.ResetUploadBytes();
        list.filesDone = 0;
        list.transferStart = sl::monotonic_ns();
        // Only a completed build is sent as made: after a failed build the
        // list path still names the one before, which is not this playlist;
        // and only while its own files are those it placed: an equal build
        // in the same folder since is another build's.
        if (made && !build_whole(list)) return -1;
        if (mode != kTransferPlay && mode != kTransferInsertList) {
            if (!made) list.Make(dir.c_str());
            return export_local();
        }
        // A playlist cancelled before the call sends nothing.
        if (cancelled()) return kCancelled;
        talking = true;

        FieldMap asked{{"screendata", ""}, {"width", ""}, {"height", ""},
                       {"controllertype", ""}, {"storagemedia", ""}};
        FieldMap property;
        if (session->GetProperty(asked, property) != 0) return kPropertyFailed;
        if (cancelled()) return kCancelled;
        if (reply_number(property, "screendata") == 0) return kNoScreenData;
        const std::string media = sl::reply_text(property, "storagemedia");

        if (mode == kTransferInsertList && !made) list.Make(dir.c_str());
        FieldMap disk;
        if (session->QueryDisk(media, disk) != 0) return kPropertyFailed;
        if (cancelled()) return kCancelled;
        if (mode == kTransferPlay && !made) list.Make(dir.c_str());
        const long long total = reply_number(disk, "totalsize");
        const long long free = reply_number(disk, "freesize");

        long long needed = distinct_bytes();
        if (mode == kTransferPlay) {
            const int found = presence(needed);
            if (found != 0) return found;
        }
        const int room = capacity(total, free, needed);
        if (room != 0) return room;

        sl::TransferSwitch uploads(*session, sl::SwitchKind::Upload);
        int last = uploads.on_code();
        int filesSent = 0;
        if (uploads.on()) last = upload_all(filesSent);
        // Now, not when the guard goes: a one-shot transfer logs out first
        // on its way out, and a switch-on whose answer was lost still needs
        // its switch-off inside the session. After a cancel it has the
        // cancel's short wait (TransferSwitch).
        const int switchedOff = uploads.off();
        if (!sl::in_place(last)) return finish(last, true);
        // A cancel that found every file in place (nothing looked at the
        // switch then) still ends the transfer: a cancelled playlist never
        // reaches the player.
        if (cancelled()) return finish(kCancelled, true);
        // Uploads that may still be on end the call as a failed step would:
        // the host hears of it, and nothing is played.
        if (switchedOff != 0) return finish(switchedOff, true);

        if (filesSent == 0 || last == kAlreadyThere) {
            FieldMap player;
            session->GetPlayerState(player);
            const std::string listKey = upload_key(list.remoteListPath);
            if (!listKey.empty() &&
                sl::reply_text(player, "programlist").find(listKey) != std::string::npos)
                return 0;
        }

        // The cancel is read again right before each request that changes
        // what plays: one that came during the requests before (the player
        // state, the stop) still keeps the list from the player.
        const std::string playlist = remote_name(list.remoteListPath);
        if (mode == kTransferInsertList) {
            if (cancelled()) return finish(kCancelled, true);
            return finish(session->InsertList(FieldMap{{"playlist", playlist},
                                                       {"count", list.insertCount},
                                                       {"duration", list.insertDuration}}),
                          true);
        }
        if (cancelled()) return finish(kCancelled, true);
        last = session->StopPlay("program");
        if (oneShot && last == 0 && !cancelled()) last = session->LockProgram(0, "");
        sl::sleep_for(sl::kPauseBeforePlay);
        if (last != 0) return finish(last, true);
        if (cancelled()) return finish(kCancelled, true);
        return finish(session->Play(FieldMap{{"playlist", playlist},
                                             {"type", "program"},
                                             {"save", save ? "yes" : "no"}}),
                      true);
    }
};

// Runs a transfer and stores its status; a failure inside becomes -1 with
// its reason in the log.
void run_and_store(Transfer& transfer) {
    int status = -1;
    try {
        status = transfer.run();
    } catch (const sl::BuildCancelled&) {
        log("transfer: the playlist was cancelled during its build, nothing is sent");
        status = kCancelled;
    } catch (const std::exception& e) {
        log(std::string("transfer failed: ") + e.what());
        status = -1;
    }
    // A step that failed once the transfer was cancelled failed by the
    // cancel (a request cut short, a wait ended): whatever its code, the
    // transfer was cancelled. Only a transfer that did all it was asked
    // to (the cancel came too late) keeps its 0.
    if (status != 0 && transfer.talking && transfer.cancelled()) status = kCancelled;
    transfer.list.status = status;
}

// A transfer that builds or exports uses `dir`; an empty one would put the
// files at the root of the file system.
bool folder_missing(const char* dir, int mode, bool made) {
    const bool local = mode != kTransferPlay && mode != kTransferInsertList;
    const bool used = local || !made;
    if (*dir != '\0' || !used) return false;
    log("transfer: an empty work directory is refused");
    return true;
}

}  // namespace

void SendProgramProc(const char* ip, unsigned short port, const char* user, const char* password,
                     const char* dir, play_list* list, int mode, long long* freeSize,
                     long long* totalSize, bool made, bool save) {
    if (list == nullptr) return;
    if (!sl::texts_given(ip, user, password, dir) || folder_missing(dir, mode, made)) {
        list->status = -1;
        return;
    }
    Transfer transfer{nullptr, true, ip, sl::work_folder(dir), *list, mode, freeSize, totalSize,
                      made, save};
    if (mode != kTransferPlay && mode != kTransferInsertList) {
        run_and_store(transfer);
        return;
    }
    if (made && (!list->built || moved_build_file(*list) != nullptr)) {
        run_and_store(transfer);  // refuses before any request
        return;
    }
    if (!list->transferClient.GetUpload()) {
        run_and_store(transfer);  // cancelled before the call: -10, nothing sent
        return;
    }
    std::string base;
    if (!sl::base_url("send_program", ip, port, base)) {
        list->status = -1;  // nothing sent
        return;
    }
    std::unique_ptr<QZPostFunc> session;
    try {
        session.reset(new QZPostFunc());
    } catch (const std::exception& e) {
        log(std::string("transfer failed: ") + e.what());
        list->status = -1;
        return;
    }
    // The cancel reaches the session's requests from the login to the
    // closing logout.
    sl::CancelWatch watch(session->http, list->transferClient);
    session->InitHttp(base);
    const int login = session->UserLogin(sl::login_record(user, password));
    if (login != 0) {
        list->status = list->transferClient.GetUpload() ? login : kCancelled;
        return;
    }
    transfer.session = session.get();
    // A one-shot transfer ends its session on every way out: the exits that
    // do not log out themselves (a refused read, too little room, a list
    // that plays already) and a failure inside.
    struct EndSession {
        QZPostFunc& s;
        ~EndSession() {
            if (!s.sessionId.empty()) sl::closing_logout(s);
        }
    } end{*session};
    run_and_store(transfer);
}

void SendProgramProcByDwhand(QZPostFunc* session, const char* ip, const char* dir,
                             play_list* list, int mode, long long* freeSize, long long* totalSize,
                             bool made, bool save) {
    if (list == nullptr) return;
    const bool local = mode != kTransferPlay && mode != kTransferInsertList;
    if (!sl::texts_given(ip, dir) || (session == nullptr && !local) ||
        folder_missing(dir, mode, made)) {
        list->status = -1;
        return;
    }
    Transfer transfer{session, false, ip, sl::work_folder(dir), *list, mode, freeSize, totalSize,
                      made, save};
    if (session == nullptr) {
        run_and_store(transfer);  // a local export
        return;
    }
    // The cancel reaches the session's requests while the transfer runs;
    // the host's session is as before afterwards.
    sl::CancelWatch watch(session->http, list->transferClient);
    run_and_store(transfer);
}

extern "C" {

int send_program(const char* ip, unsigned short port, const char* user, const char* password,
                 const char* dir, void* playlist, int mode, long long* freeSize,
                 long long* totalSize, int made, int save) {
    if (!sl::given(ip, user, password, dir, playlist, freeSize, totalSize)) return -1;
    AREA_ORDER = 0;
    BULLETIN_ORDER = 0;
    play_list* list = static_cast<play_list*>(playlist);
    sl::guard_void("send_program", [&] {
        SendProgramProc(ip, port, user, password, dir, list, mode, freeSize, totalSize, made == 1,
                        save == 1);
    });
    return list->status;
}

int send_program_dwhand(unsigned long handle, const char* ip, const char* dir, void* playlist, int mode,
                        long long* freeSize, long long* totalSize, int made, int save) {
    if (!sl::given(ip, dir, playlist, freeSize, totalSize)) return -1;
    AREA_ORDER = 0;
    BULLETIN_ORDER = 0;
    play_list* list = static_cast<play_list*>(playlist);
    sl::guard_void("send_program_dwhand", [&] {
        // The handle is this call's until it returns (calls on one handle
        // run one at a time).
        sl::HandleLease lease(handle);
        SendProgramProcByDwhand(lease.session(), ip, dir, list, mode, freeSize, totalSize,
                                made == 1, save == 1);
    });
    return list->status;
}

void query_rate(void* playlist, long long* total, long long* sent, int* rate, int* remaining,
                int* fileCount, int* filesDone) {
    if (!sl::given(playlist, total, sent, rate, remaining, fileCount, filesDone)) return;
    sl::guard_void("query_rate", [&] {
        static_cast<play_list*>(playlist)->GetRate(total, sent, rate, remaining, fileCount,
                                                   filesDone);
    });
}

void cancel_send_program(void* playlist) {
    if (playlist == nullptr) return;
    static_cast<play_list*>(playlist)->transferClient.SetUpload(false);
}

}  // extern "C"

void add_tls_md5(unsigned long playlist, char* md5, TLSInfo* info) {
    sl::guard_void("add_tls_md5", [&] {
        if (playlist == 0 || !sl::given(md5, info)) return;
        reinterpret_cast<play_list*>(playlist)->AddTLS(md5, info);
    });
}
