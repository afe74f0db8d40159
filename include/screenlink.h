/*
 * screenlink: manage networked display controllers from a host application.
 *
 * This is the library's one public header. It is usable from C and C++.
 * Every record that crosses the interface is packed (byte-aligned, no gaps);
 * each carries a size assertion so that a host built for 32-bit ARM and one
 * built for x86-64 agree on its layout.
 *
 * Conventions: texts are NUL-terminated UTF-8; results are int status codes,
 * 0 for success; handles are opaque and released by their own call.
 *
 * Language levels: C99 or later (the header uses long long and <stdint.h>;
 * its layout checks use C11's _Static_assert, or an equivalent of C99's own
 * before C11), or C++11 or later (static_assert, and std::string in the C++
 * section at the end). The records are packed with #pragma pack(push, 1),
 * which GCC and Clang understand.
 *
 * Threads. The library starts no thread at load; every call runs on the
 * host's thread that makes it (a large upload, the relay and the log
 * writer start threads of their own). Which calls may run on several
 * threads at once:
 *  - Calls that share nothing: each one-shot call (the forms that take ip,
 *    port, user and password) opens and closes a session of its own, so
 *    one-shot calls may run at once, and so may calls on different net_login
 *    handles, to different controllers or to one. A controller has one
 *    upload switch and one download switch; calls of this process on one
 *    controller share them: each switches on what it needs, and the switch
 *    goes off only when the last of them ends. One controller is the
 *    address and port a connection reached, however the ip text spelled
 *    it ("198.51.100.2", "3325256706" and "[::ffff:198.51.100.2]" are
 *    one). Another
 *    process, or another host, on the same controller is not counted.
 *  - Calls on one net_login handle run one at a time: a call made while
 *    another runs on the same handle (from another thread) waits until that
 *    one has returned, and then runs. net_logout waits the same way, so it
 *    never ends a session that a call is using; a call that waited while a
 *    net_logout ended the handle returns -1, as for any ended handle.
 *  - Every playlist, program, panel, unit and schedule handle serves one
 *    thread at a time. The exception is a running transfer: while
 *    send_program or send_program_dwhand runs on one thread, one other
 *    thread may watch it with query_rate and stop it with
 *    cancel_send_program (the counters and the cancel switch they share with
 *    the transfer and its upload threads are atomic).
 * Shared by the whole process, and so used by one thread at a time:
 *  - AREA_ORDER: every panel builder that gives a "zOrder" reads and advances
 *    it, and create_playlist, delete_program, send_program and
 *    send_program_dwhand set it to 0. Composition therefore runs on one
 *    thread at a time, also for different playlists, and not while a send
 *    runs on another thread.
 *  - BULLETIN_ORDER: add_bulletin reads and advances it, create_bulletin
 *    reads it, and the sends and play_bulletin set it to 0.
 *  - The relay address (Set_server, and Start_Proxy when its file names
 *    one): every HTTP request reads it. Change it only while no other call
 *    talks to a controller.
 *  - UDP calls (discovery, network provisioning, Wi-Fi, the simplified
 *    wrappers): one at a time. Searches, radios and the settings that restart
 *    a controller's network read their replies on the fixed local port
 *    10000, where a second call at the same time may take the first's.
 * Safe from any thread at any time: set_udp_stamp and get_udp_stamp (under
 * the library's lock; direct use of the C++ globals fingerprint, sign and
 * code is not), the relay's lookups (Get_CardList, Get_Port_Pid,
 * Get_Port_Barcode, under the registry's lock), and Stop_Server, which may
 * come from any thread, as it must for Start_Proxy. The log lines of
 * concurrent calls never mix within a line.
 *
 * The log. The library's log lines go to standard output (file descriptor
 * 1, never through the stdio stream stdout), and the relay's, when its
 * configuration asks for it, to its daily files. No call writes them
 * itself: a call queues its lines and goes on, and one thread of the
 * library's, started with the first line, writes them in the order they
 * were queued. A standard output that is slow or read by nobody (a
 * supervisor that stopped reading, a console held by flow control), or a
 * daily file on a full or slow disk, therefore never makes a call take
 * longer; it costs lines: once 1 MiB of lines waits, further lines are
 * dropped, and a line "N log lines dropped" takes their place once output
 * moves again. A line whose reader has gone is lost, and nothing the
 * library writes raises SIGPIPE in the host, whatever the host does with
 * that signal. The host's exit waits at most two seconds for lines still
 * queued; lines queued when the process ends otherwise (_exit, a signal)
 * are lost. The host's own stdout text and the library's lines reach
 * standard output in the order each is written, the library's a moment
 * after the call that logged them.
 *
 * How long a call may take. A call's requests go one after another, and
 * each has a bound of its own: a call takes at most the sum of its
 * requests' bounds and the pauses named below, never longer. The bounds:
 *  - a remote function (one JSON request): 10 s, at most 4 s of it to
 *    connect; 20 s once the session's connection has carried an upload of
 *    the relay route, a download or a multipart post. A reply that trickles
 *    in costs the whole bound.
 *  - a login (one-shot calls, net_login, and the new login of a session
 *    the controller forgot): two requests, 20 s; a re-login also ends the
 *    old session first (10 s more).
 *  - the closing logout of a one-shot call: a logout and, when it fails, a
 *    pause of 1 s and one more: 21 s. A one-shot call thus takes at most
 *    41 s beyond its own steps.
 *  - switching uploads or downloads off: 5 s in all, its retries, pauses
 *    and a re-login included.
 *  - an upload chunk (8 MiB, 1 MiB on the relay route) has no bound on its
 *    length while data moves; it ends once less than 1 KiB a second has
 *    moved for 30 s, its wait for the reply included, and a chunk of the
 *    relay route after 20 s in any case. A download likewise: 3 s to
 *    connect, then the same low-speed bound.
 *  - a multipart post (the dynamic-area forms with files): 30 s.
 *  - a placement whose move fails looks at the controller and sends the
 *    move once more (each a remote function, as above), after a re-login
 *    when the controller forgot the session.
 *  - when libcurl cannot give a handle at all (memory exhausted), opening a
 *    session tries three times, 100 s apart.
 * A cancelled transfer (cancel_send_program) ends sooner: see send_program.
 * UDP calls wait as each says (a command at most 3 s for its reply, a
 * search 1.5 s).
 *
 * Addresses. The ip text of a one-shot call (the forms that take ip, port,
 * user and password), of net_getcode, net_login and send_program names one
 * controller and nothing else, the one a person reads in it. Taken:
 *  - an IPv4 address in decimal: dotted ("198.51.100.2"; the short forms
 *    "127.1" and "10.1.2" stand for 127.0.0.1 and 10.1.0.2) or one number
 *    ("3325256706");
 *  - an IPv6 address, bare or in brackets ("fe80::1", "[::1]",
 *    "::ffff:198.51.100.2"), without a zone ("%eth0" is refused);
 *  - a host name: labels of ASCII letters, digits, "-" and "_" (1 to 63
 *    characters each) joined by dots, at most 253 characters, a dot at the
 *    end allowed; an internationalised name in its ASCII ("xn--") form. A
 *    name is resolved by the system's resolver (hosts file, DNS) each time a
 *    call connects. A text whose last label is a number is no name: it is
 *    read as an IPv4 address and must be one as above.
 * Any other text is refused before anything is sent: the empty text, a port
 * ("198.51.100.2:8080": the port is the port argument's), a path, query or
 * fragment ("/", "?", "#"), a user part ("user@"), white space, a control
 * byte, a byte outside ASCII, brackets around anything but an IPv6
 * address; an IPv4 part that begins with 0 and has more digits
 * ("198.51.100.02", "010": other readers take it for octal) or is
 * hexadecimal ("0x7f"), a part out of range, more than four parts, a
 * numeric text ending in a dot; and the unspecified address ("0",
 * "0.0.0.0", "::", "[::]"), which names no controller. Such a call returns
 * as one whose controller cannot be reached (-1; net_login 0) and logs a
 * line that names the call and the reason.
 * The ip argument of a _dwhand form that uploads is only compared with the
 * relay address (Set_server) to choose the upload's route; the brackets of
 * an IPv6 address do not count in that comparison.
 *
 * Failures in the log. A request that fails in the transport logs a line
 * "request failed: " + its URL (session token masked) + libcurl's account
 * and code, and for a connection that failed the system's reason:
 * "(libcurl 7, Connection refused)" (a closed port), "(libcurl 7, Network
 * is unreachable)", "(libcurl 28)" (a timeout), "(libcurl 6)" (a name that
 * resolves to nothing). A controller's refusal logs its reply instead (its
 * "error" with code and message). The results are unchanged: net_login
 * still returns 0 for both, net_getcode and a failed one-shot login -1.
 *
 * Null pointers, one rule for every function: a null pointer argument (a
 * text, an output, a record, an array, a handle or list) makes the call fail
 * before it sends or changes anything. It returns -1 (net_login 0, a create
 * function null, a panel builder SL_FAILED_HANDLE); a function without a
 * result does nothing. The exceptions are named where a function is
 * declared: an argument that "may be null" (an optional signing record or
 * list, an argument that is not read), the delete and stop functions, which
 * ignore null, Get_CardList's count-only form, the dates of a playlist
 * entry, and a panel builder's null text (see Composition).
 *
 * Local file paths: both "/" and "\" end a folder, whichever way the host
 * wrote the path. A local file's name is what follows the last of them, and
 * its extension what follows the last "." of that name ("C:\media\a.b\clip"
 * has none). A controller name the library makes from a local file carries
 * at most that file name or extension, never a folder of the host's.
 */
#ifndef SCREENLINK_H
#define SCREENLINK_H

#include <stddef.h>
#include <stdint.h>

#if defined(SCREENLINK_BUILDING)
#define SCREENLINK_API __attribute__((visibility("default")))
#else
#define SCREENLINK_API
#endif

#ifdef __cplusplus
#define SL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define SL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* Before C11: an array type whose size is negative when the check fails
 * (one name per line of the header). */
#define SL_STATIC_ASSERT_NAME2(line) sl_static_assert_##line
#define SL_STATIC_ASSERT_NAME(line) SL_STATIC_ASSERT_NAME2(line)
#define SL_STATIC_ASSERT(cond, msg) \
    typedef char SL_STATIC_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The result of a request that was refused at the HTTP level: the reply's
 * status lay outside 200-299, as when a proxy in front of the controller
 * answers with a 413 or 502 page. It is told apart from a local failure (-1)
 * and from a transport failure (a libcurl code); the status is in the log
 * line. Nothing of a refused request counts as done: its bytes are not
 * counted as sent, no file is placed from it, and a refused download leaves
 * the local file as it was. Any function that talks to a controller over
 * HTTP may return it. */
#define SL_HTTP_REFUSED (-20)

/* What a reply may hold: a JSON reply larger than 8 MiB, or one holding more
 * than 32,768 values (its members and array elements; the longest listing a
 * controller gives holds fewer than half that many), ends its request with
 * libcurl's write error (23) before anything of it is used, so that one
 * reply never costs the host more than a bounded amount of memory. Any
 * function that talks to a controller over HTTP may return it. */

/* ---- Records ----------------------------------------------------------- */
/* @records */

/* One controller's settings and identity, as a search or the relay's registry
 * reports it. 558 bytes, packed; arrays of records have a stride of 558 bytes.
 * Texts are NUL-terminated, cut to their width minus one byte, and zero after
 * the NUL. A search yields at most 30 records per local IPv4 address: size the
 * array by that. */
#pragma pack(push, 1)
typedef struct ControllerData {
    int ipmode;                /* "static" 1, "dhcp" 0, other -1 */
    int wificonnectmode;
    int outputtype;
    int httpserverport;        /* 0..65535; 80 when the controller gives none */
    int width;
    int height;
    int volume;
    int brightness;
    int brightnessmode;
    int screenrotation;
    int authenticationswitch;  /* "on" 1, "off" 0 */
    unsigned short controllertype;
    char storagemedia[10];
    char barcode[17];
    char ip[20];
    char source_ip[20];        /* sender of the reply (one-call search only) */
    char subnetmask[20];
    char gateway[20];
    char mac[20];
    char local_ip[20];         /* local address of the link the reply came in on */
    char pid[33];              /* upper-cased by discovery */
    char local_net[64];        /* interface that holds local_ip */
    char apipaddress[20];
    char wifiipaddress[20];
    char wifisubnetmask[20];
    char wifigateway[20];
    char dnsserver[20];
    char networkdevice[20];
    char servermode[20];       /* the word as the controller sends it */
    char controllername[128];
} ControllerData;
#pragma pack(pop)
SL_STATIC_ASSERT(sizeof(ControllerData) == 558, "ControllerData is 558 bytes");
SL_STATIC_ASSERT(offsetof(ControllerData, httpserverport) == 12, "ControllerData.httpserverport");
SL_STATIC_ASSERT(offsetof(ControllerData, authenticationswitch) == 40, "ControllerData.authenticationswitch");
SL_STATIC_ASSERT(offsetof(ControllerData, controllertype) == 44, "ControllerData.controllertype");
SL_STATIC_ASSERT(offsetof(ControllerData, storagemedia) == 46, "ControllerData.storagemedia");
SL_STATIC_ASSERT(offsetof(ControllerData, barcode) == 56, "ControllerData.barcode");
SL_STATIC_ASSERT(offsetof(ControllerData, ip) == 73, "ControllerData.ip");
SL_STATIC_ASSERT(offsetof(ControllerData, source_ip) == 93, "ControllerData.source_ip");
SL_STATIC_ASSERT(offsetof(ControllerData, local_ip) == 173, "ControllerData.local_ip");
SL_STATIC_ASSERT(offsetof(ControllerData, pid) == 193, "ControllerData.pid");
SL_STATIC_ASSERT(offsetof(ControllerData, local_net) == 226, "ControllerData.local_net");
SL_STATIC_ASSERT(offsetof(ControllerData, apipaddress) == 290, "ControllerData.apipaddress");
SL_STATIC_ASSERT(offsetof(ControllerData, networkdevice) == 390, "ControllerData.networkdevice");
SL_STATIC_ASSERT(offsetof(ControllerData, servermode) == 410, "ControllerData.servermode");
SL_STATIC_ASSERT(offsetof(ControllerData, controllername) == 430, "ControllerData.controllername");

/* The signing record a host attaches to a file it sends (program media,
 * firmware, plain files, fonts, certificates). It stays the host's and is
 * only read; each value goes to the controller unchanged with the request
 * that places the file ("offset", "length", "fingerprint", "signature",
 * "digest"); a null text goes out as an empty value. Packed: 20 bytes on
 * 32-bit targets, 32 on 64-bit ones. */
#pragma pack(push, 1)
typedef struct TLSInfo {
    int offset;
    int length;
    const char *fingerprint;
    const char *signature;
    const char *digest;
} TLSInfo;
#pragma pack(pop)
SL_STATIC_ASSERT(sizeof(TLSInfo) == 2 * sizeof(int) + 3 * sizeof(char *), "TLSInfo is packed");
SL_STATIC_ASSERT(offsetof(TLSInfo, fingerprint) == 2 * sizeof(int), "TLSInfo.fingerprint");
SL_STATIC_ASSERT(offsetof(TLSInfo, digest) == 2 * sizeof(int) + 2 * sizeof(char *), "TLSInfo.digest");

/* @sensor-record */
/* One sensor as get_sensor reports it: its reading and three texts, each
 * NUL-terminated, cut to 19 bytes at a character boundary, zero after the
 * NUL. 64 bytes, packed; arrays of records have a stride of 64 bytes. */
#pragma pack(push, 1)
typedef struct SensorInfo {
    float value;              /* the reading; NaN when the controller sent none or no number */
    char sequence[20];
    char sensorstate[20];
    char sensoraddress[20];
} SensorInfo;
#pragma pack(pop)
SL_STATIC_ASSERT(sizeof(SensorInfo) == 64, "SensorInfo is 64 bytes");
SL_STATIC_ASSERT(offsetof(SensorInfo, sequence) == 4, "SensorInfo.sequence");
SL_STATIC_ASSERT(offsetof(SensorInfo, sensorstate) == 24, "SensorInfo.sensorstate");
SL_STATIC_ASSERT(offsetof(SensorInfo, sensoraddress) == 44, "SensorInfo.sensoraddress");
/* The most records get_sensor writes: size its array by this. */
#define SL_SENSOR_CAPACITY 1024
/* @sensor-record-end */

/* @screen-parameters */
/* A controller's settings as get_screen_parameters reads them. 1090 bytes,
 * packed. The first 36 bytes hold the same nine numbers as ControllerData;
 * setting words are numbers ("dhcp" 0, "static" 1; "lcd" 0, "dvi"/"hdmi" 1;
 * "off" 0, "on" 1; -1 for a word the controller did not send or that is not
 * a setting word). A number the controller did not send as a decimal number
 * is 0. Texts are NUL-terminated, cut to their width minus one byte (at a
 * UTF-8 character boundary) and zero after the NUL. */
#pragma pack(push, 1)
typedef struct ScreenParameters {
    int ipmode;
    int wificonnectmode;
    int outputtype;
    int httpserverport;        /* 80 when the controller gives none */
    int width;
    int height;
    int volume;
    int brightness;
    int brightnessmode;
    int foldtype;              /* 0 when the controller gives none */
    int foldcount;             /* only when foldtype is 1, else 0 */
    int reserved1;             /* always 0 */
    int reserved2;             /* always 0 */
    int screenrotation;        /* 0 when the controller gives none */
    int timezoneflag;
    int authenticationswitch;
    unsigned short controllertype;
    char storagemedia[10];
    char barcode[17];
    char ip[20];
    char source_ip[20];        /* not asked for: text only when the reply holds it */
    char subnetmask[20];
    char gateway[20];
    char mac[20];
    char local_ip[20];         /* not asked for */
    char pid[33];              /* as the controller sends it (case kept) */
    char local_net[64];        /* not asked for */
    char apipaddress[20];
    char wifiipaddress[20];
    char wifisubnetmask[20];
    char wifigateway[20];
    char dnsserver[20];
    char networkdevice[20];    /* not asked for */
    char servermode[20];       /* filled by the handle form only */
    char controllername[128];
    char foldwidth[128];
    char foldheight[128];
    char timezone[128];
    char timezoneserver[128];
} ScreenParameters;
#pragma pack(pop)
SL_STATIC_ASSERT(sizeof(ScreenParameters) == 1090, "ScreenParameters is 1090 bytes");
SL_STATIC_ASSERT(offsetof(ScreenParameters, foldtype) == 36, "ScreenParameters.foldtype");
SL_STATIC_ASSERT(offsetof(ScreenParameters, screenrotation) == 52, "ScreenParameters.screenrotation");
SL_STATIC_ASSERT(offsetof(ScreenParameters, timezoneflag) == 56, "ScreenParameters.timezoneflag");
SL_STATIC_ASSERT(offsetof(ScreenParameters, authenticationswitch) == 60, "ScreenParameters.authenticationswitch");
SL_STATIC_ASSERT(offsetof(ScreenParameters, controllertype) == 64, "ScreenParameters.controllertype");
SL_STATIC_ASSERT(offsetof(ScreenParameters, storagemedia) == 66, "ScreenParameters.storagemedia");
SL_STATIC_ASSERT(offsetof(ScreenParameters, barcode) == 76, "ScreenParameters.barcode");
SL_STATIC_ASSERT(offsetof(ScreenParameters, ip) == 93, "ScreenParameters.ip");
SL_STATIC_ASSERT(offsetof(ScreenParameters, source_ip) == 113, "ScreenParameters.source_ip");
SL_STATIC_ASSERT(offsetof(ScreenParameters, mac) == 173, "ScreenParameters.mac");
SL_STATIC_ASSERT(offsetof(ScreenParameters, pid) == 213, "ScreenParameters.pid");
SL_STATIC_ASSERT(offsetof(ScreenParameters, local_net) == 246, "ScreenParameters.local_net");
SL_STATIC_ASSERT(offsetof(ScreenParameters, apipaddress) == 310, "ScreenParameters.apipaddress");
SL_STATIC_ASSERT(offsetof(ScreenParameters, networkdevice) == 410, "ScreenParameters.networkdevice");
SL_STATIC_ASSERT(offsetof(ScreenParameters, servermode) == 430, "ScreenParameters.servermode");
SL_STATIC_ASSERT(offsetof(ScreenParameters, controllername) == 450, "ScreenParameters.controllername");
SL_STATIC_ASSERT(offsetof(ScreenParameters, foldwidth) == 578, "ScreenParameters.foldwidth");
SL_STATIC_ASSERT(offsetof(ScreenParameters, foldheight) == 706, "ScreenParameters.foldheight");
SL_STATIC_ASSERT(offsetof(ScreenParameters, timezone) == 834, "ScreenParameters.timezone");
SL_STATIC_ASSERT(offsetof(ScreenParameters, timezoneserver) == 962, "ScreenParameters.timezoneserver");
/* @screen-parameters-end */

/* ---- Sessions ---------------------------------------------------------- */
/* @sessions */

/*
 * Checks that the controller at ip:port answers the verification-code
 * request. Returns 0 when it answered with a code, -1 otherwise (unreachable,
 * empty, unreadable or error reply, no code, ip no address: see
 * "Addresses"). Leaves no session behind.
 */
SCREENLINK_API int net_getcode(const char *ip, unsigned short port);

/*
 * Opens a logged-in session to the controller at ip:port and returns it as a
 * handle for the _dwhand functions, or 0 when the login failed (the reason is
 * not returned; the log gives it, see "Failures in the log") or ip is no
 * address (see "Addresses"). mode 2 sends the verification code followed by
 * the plain password; any other mode the SHA-1 challenge response. An empty
 * password is sent as given; a null text fails with 0. A login whose session id cannot
 * stand in a URL as it is (anything but letters, digits, "-", "_", "." and
 * "~", or "." or ".." alone) or is longer than 256 characters fails, here
 * and in every one-shot login (with -1), and nothing is sent with that id.
 *
 * Calls on one handle run one at a time: one made while another runs on the
 * same handle waits until that one has returned. (A running transfer may be
 * watched with query_rate and stopped with cancel_send_program from another
 * thread; those take the playlist, not the session, and do not wait.)
 */
SCREENLINK_API unsigned long net_login(const char *ip, unsigned short port, const char *user,
                                       const char *password, int mode);

/*
 * Logs the session out. Returns 0 and frees the handle when the controller
 * accepted the logout; otherwise returns the failure's code (a libcurl code,
 * the controller's error code, or -1) and the handle stays valid, so the
 * logout can be sent again. A controller that no longer knows the session
 * (it restarted) refuses the logout: the handle then logs in again with its
 * login and logs out of that session, so it can still be ended; so can a
 * handle whose file transfer had to log in again and was refused. A handle
 * of 0, or one already ended, returns -1. A call running on the handle in
 * another thread is waited for: its session is never freed under it.
 */
SCREENLINK_API int net_logout(unsigned long handle);

/* ---- Composition ------------------------------------------------------- */
/* @composition */
/*
 * Composition: a playlist of programs, each made of panels that hold units.
 * Nothing here touches the network or a file. Handles are opaque; every
 * handle of a create function is freed by its own delete function, which
 * ignores null. A program belongs to the host until add_program_in_playlist,
 * then to the playlist, which delete_playlist frees with everything it owns.
 * A panel builder copies the panel (its units as they are at that moment)
 * into the program; the panel handle stays the host's.
 *
 * Builders that return a panel handle give SL_FAILED_HANDLE on failure (a
 * null program, panel or text argument); the others give -1. After a failed
 * panel builder nothing is attached to the program and AREA_ORDER is
 * unchanged; the attributes put before a null text stay on the panel handle
 * (a null program or panel changes nothing). A failed unit builder leaves the
 * panel as it was.
 *
 * Every text ends up in an XML file that the controller parses, and must be
 * one that XML 1.0 can hold: UTF-8 without malformed or overlong sequences,
 * encoded surrogates, U+FFFE, U+FFFF or control characters other than tab,
 * line feed and carriage return. A call given any other text fails as for a
 * null text (create_program gives null, add_program_in_playlist -1). Tab,
 * line feed and carriage return are kept: the files carry them as character
 * references, so they read back unchanged.
 *
 * What the values mean. Composition writes each value into the program or
 * playlist file as the attribute of the same name (a number as its decimal
 * text, a text unchanged), in the order the file format has; the controller
 * that plays the file reads it. The library checks no range and gives no
 * value a meaning of its own, except for these:
 *  - Positions and sizes (x, y, w, h; add_dynamic's xCoord, yCoord, width,
 *    height; add_nvr_unit's x, y, width, heigth) are screen pixels, the units
 *    of create_playlist's screenWidth and screenHeight.
 *  - add_program_in_playlist's playTime is in seconds: the timed schedule of
 *    set_playlist_style counts with it.
 *  - Local file paths (a unit's file, file1, file2, image, bgImage,
 *    bgImagePath, add_animation's file) name media on the host: the build
 *    hashes each, uploads it and writes its name on the controller,
 *    "/share/<md5><extension>", in its place. An empty path, or a file that
 *    cannot be read, is left as it is and nothing is sent for it; a path
 *    whose file name has no extension fails the build.
 *  - add_video_unit's source 10 marks a video that is not uploaded: its file
 *    text is written as given and its source as 0.
 *  - "zOrder" (the stacking order of the panels) comes from AREA_ORDER at
 *    composition, and the build numbers most panels of each program again
 *    from 0 in program order; "order" (a unit's place in its panel) is the
 *    build's.
 * Every other number (modes, types, effects and their speeds, stay times,
 * volumes, transparencies, colours and fonts given as numbers, flags) and
 * every other text is the controller's to interpret, with the values and
 * units of its file format; values outside it reach the controller as
 * given, and the controller decides what it plays.
 */

/* The failure value of the builders that return a panel handle. */
#define SL_FAILED_HANDLE ((void*)(~(size_t)0))

/* The stacking number ("zOrder") that the next counted panel builder gives;
 * reset to 0 by create_playlist, delete_program and each program transfer.
 * One for the whole process, without a lock: see Threads at the top. */
extern SCREENLINK_API int AREA_ORDER;

/* A new, empty playlist for a screen of screenWidth x screenHeight pixels,
 * or null when memory runs out. The three numbers go unchecked into the
 * playlist file's "list" element as "deviceType", "screenWidth" and
 * "screenHeight"; deviceType is the controller's number for the kind of
 * device the list is made for (the library never compares it with the
 * controller type a controller reports). Sets AREA_ORDER to 0. */
SCREENLINK_API void* create_playlist(int screenWidth, int screenHeight, int deviceType);
SCREENLINK_API void delete_playlist(void* playlist);
/* A null name or bgColor gives no program (null). */
SCREENLINK_API void* create_program(const char* name, const char* bgColor);
/* For a program never added to a playlist. Also resets AREA_ORDER. */
SCREENLINK_API void delete_program(void* program);
/* Appends the program to the playlist, which plays its programs in the
 * order they were added. The playlist takes the program (not a copy):
 * panels attached to it later are part of it, and delete_playlist frees it.
 * The schedule values become the playlist file's entry for the program:
 *  - playMode: the controller's play mode number ("playMode").
 *  - playTime: how long the program plays, in seconds ("playTime"); the
 *    timed schedule of set_playlist_style fills its span with slots of
 *    these lengths, program after program.
 *  - startDate, stopDate, startTime, stopTime: the start and stop dates and
 *    times of day of the program's schedule, texts in the controller's form
 *    (the demo gives "2024-01-01", "2099-12-31", "00:00:00", "23:59:59");
 *    each may be null, which writes an empty text.
 *  - weekFlg: the controller's weekday flags ("weekFlg").
 * The library reads none of them except playTime. 0, or -1 (nothing added)
 * for a null playlist or program or a date or time text that XML cannot
 * hold. */
SCREENLINK_API int add_program_in_playlist(void* playlist, void* program, int playMode,
                                           int playTime, const char* startDate,
                                           const char* stopDate, const char* startTime,
                                           const char* stopTime, int weekFlg);
/* mode 1: a timed schedule from the start to the end time of day, each from
 * 00:00:00 to 24:00:00 (minutes and seconds below 60); mode 1 with a time
 * outside the day gives -1 and keeps the earlier style. A build whose timed
 * schedule would hold more than 100,000 slots (one per program per round;
 * programs that all play 0 seconds never end) fails with -1 before it
 * writes anything. Otherwise 0. */
SCREENLINK_API int set_playlist_style(void* playlist, int mode, int startHour, int startMinute,
                                      int startSecond, int endHour, int endMinute,
                                      int endSecond);

/* Panel handles: each create gives a new empty panel, each delete frees one. */
SCREENLINK_API void* create_video(void);
SCREENLINK_API void delete_video(void* panel);
SCREENLINK_API void* create_pic(void);
SCREENLINK_API void delete_pic(void* panel);
SCREENLINK_API void* create_weather(void);
SCREENLINK_API void delete_weather(void* panel);
SCREENLINK_API void* create_text(void);
SCREENLINK_API void delete_text(void* panel);
SCREENLINK_API void* create_rich_text(void);
SCREENLINK_API void delete_rich_text(void* panel);
SCREENLINK_API void* create_colortext(void);
SCREENLINK_API void delete_colortext(void* panel);
SCREENLINK_API void* create_time(void);
SCREENLINK_API void delete_time(void* panel);
SCREENLINK_API void* create_calendar(void);
SCREENLINK_API void delete_calendar(void* panel);
SCREENLINK_API void* create_sensor(void);
SCREENLINK_API void delete_sensor(void* panel);
SCREENLINK_API void* create_db(void);
SCREENLINK_API void delete_db(void* panel);
SCREENLINK_API void* create_db_unit(void);
SCREENLINK_API void delete_db_unit(void* unit);
SCREENLINK_API void* create_audio(void);
SCREENLINK_API void delete_audio(void* panel);
SCREENLINK_API void* create_broder(void);
SCREENLINK_API void delete_broder(void* panel);
SCREENLINK_API void* create_dynamic(void);
SCREENLINK_API void delete_dynamic(void* panel);
SCREENLINK_API void* create_clock(void);
SCREENLINK_API void delete_clock(void* panel);
SCREENLINK_API void* create_nvr(void);
SCREENLINK_API void delete_nvr(void* panel);

/* Media panels. Counted kinds put "zOrder" = AREA_ORDER and advance it. */
/* A video area at x, y of w x h pixels that plays the panel's video units
 * in order. volumeMode, videoType and rotationMode are the controller's
 * volume mode, video type and rotation mode numbers, clone and crop its
 * clone and crop texts (an empty text writes an empty attribute); all five
 * are written unchanged as the attributes of the same names. */
SCREENLINK_API void* add_video(void* program, void* panel, int x, int y, int w, int h,
                               int volumeMode, int videoType, int rotationMode,
                               const char* clone, const char* crop);
SCREENLINK_API void* add_broder(void* program, void* panel, int x, int y, int w, int h,
                                int transparency, const char* areaXYWH);
SCREENLINK_API void* add_pic(void* program, void* panel, int x, int y, int w, int h,
                             int transparency);
SCREENLINK_API void* add_nvr(void* program, void* panel, int x, int y, int w, int h,
                             int volumeMode, int rotationMode);
/* No attributes, no "zOrder"; AREA_ORDER is left alone. */
SCREENLINK_API void* add_audio(void* program, void* panel);
/* Makes its own panel; 0 or -1. */
SCREENLINK_API int add_animation(void* program, int x, int y, int w, int h, int transparency,
                                 int animationType, int density, int size,
                                 const char* direction, int speed, const char* color, int taper,
                                 const char* file, const char* fileType);

/* Media units: appended to a panel handle in display order; 0 or -1.
 * add_video_unit: volume, scaleMode and playTime are the controller's; source
 * 10 keeps file as given, not uploaded (see What the values mean). */
SCREENLINK_API int add_video_unit(void* panel, int volume, int scaleMode, int source,
                                  int playTime, const char* file, const char* crop);
/* "fileType" is the file name's extension (empty when the name has none). */
SCREENLINK_API int add_pic_unit(void* panel, int stayTime, int stuntType, int stuntSpeed,
                                const char* file);
SCREENLINK_API int add_text_unit_img(void* panel, int stayTime, int stuntSpeed,
                                     int lastPicMoveWidth, const char* file);
SCREENLINK_API int add_colorful_hollowunit(void* panel, int stuntType, int stuntSpeed,
                                           int stayTime, const char* file);
SCREENLINK_API int add_colorful_fontunit(void* panel, const char* file, int stuntType,
                                         int stuntSpeed, int stayTime, int waveStuntType,
                                         int waveCount, int waveSpeed, int waveAmplitude);
SCREENLINK_API int add_audio_unit(void* panel, int volume, const char* file);
SCREENLINK_API int add_broder_unit(void* panel, int duration, int borderWidth, int textureWidth,
                                   int stuntType, int stuntSpeed, int flickerGrade,
                                   const char* file1, const char* file2);
SCREENLINK_API int add_nvr_unit(void* panel, const char* nvrid, const char* username,
                                const char* password, const char* nvraddr, int playTime,
                                int volume, const char* valid, int x, int y, int width,
                                int heigth);
/* Text and time panels. Counted kinds put "zOrder" = AREA_ORDER and advance
 * it; "fontSizeType" is always "point". */
SCREENLINK_API void* add_text(void* program, void* panel, int x, int y, int w, int h,
                              int transparency, int stuntType, int unitType);
SCREENLINK_API void* add_rich_text(void* program, void* panel, int x, int y, int w, int h,
                                   int transparency, int stuntType, int alignment_H);
SCREENLINK_API void* add_colorful_subtitle(void* program, void* panel, int x, int y, int w,
                                           int h);
/* Give the clock its hands first (hand builders below, in file order). */
SCREENLINK_API void* add_clock(void* program, void* panel, int x, int y, int w, int h,
                               int transparency, const char* timeEquation,
                               const char* positiveTE, const char* adjustment,
                               const char* hourColor, const char* minuteColor,
                               const char* secondColor, const char* bgImage);
/* One hand appended to a clock panel handle (not to a program); 0 or -1. */
SCREENLINK_API int add_clock_hour(void* clock, const char* image, const char* color, int l,
                                  int width);
SCREENLINK_API int add_clock_minute(void* clock, const char* image, const char* color, int l,
                                    int width);
SCREENLINK_API int add_clock_second(void* clock, const char* image, const char* color, int l,
                                    int width);
/* Makes its own panel; 0 or -1. */
SCREENLINK_API int add_count(void* program, int x, int y, int w, int h, int transparency,
                             const char* bgColor, const char* timeEquation,
                             const char* targetType, const char* targetDate,
                             const char* targetTime, const char* content,
                             const char* fontColor, const char* fontName, int fontSize,
                             int contentX, int contentY, const char* fontAttributes,
                             const char* convert);
SCREENLINK_API void* add_time(void* program, void* panel, int x, int y, int w, int h,
                              int transparency, const char* bgColor, const char* timeEquation,
                              const char* positiveTE, const char* adjustment);
SCREENLINK_API void* add_calendar(void* program, void* panel, int x, int y, int w, int h,
                                  int transparency, const char* bgColor,
                                  const char* timeEquation, const char* positiveTE,
                                  const char* adjustment);

/* Data panels. */
SCREENLINK_API void* add_weather(void* program, void* panel, int x, int y, int w, int h,
                                 int transparency, int stayTime, int stuntType, int stuntSpeed,
                                 const char* weatherURIHead, const char* cityID,
                                 const char* language, const char* fontFamily,
                                 const char* foreGround, int fontSize, int smallFontSize,
                                 const char* modifyCityName, int displayMode, int displayLines,
                                 int iconGrade, int tempUnit, int isDisplayCity,
                                 int isDisplayIcon, int isDisplayWeath, int isDisplayTemp,
                                 int isDisplayWind, int isDisplayAirIndex, int isDisplayPM,
                                 int alignPosition);
/* Makes its own panel; 0 or -1. The two floats are written with at most 7
 * significant digits ("%.7g" in the "C" locale, whatever the host's locale). */
SCREENLINK_API int add_sensor(void* program, int x, int y, int w, int h, int transparency,
                              const char* fontName, int fontSize, const char* fontAttributes,
                              const char* fontColor, const char* threshFontColor,
                              const char* bgColor, const char* content, int contentX,
                              int contentY, int unitType, int decimal, float unitCoefficient,
                              float correction, const char* threshMode, int threshValue,
                              const char* sensorAddress, const char* sequence, int updateTime);
/* Give the panel its database unit (add_db_unit) first. */
SCREENLINK_API void* add_db(void* program, void* panel, int x, int y, int w, int h,
                            int transparency);
/* A dynamic area whose units a live update replaces, addressed by `id`. No
 * "zOrder"; AREA_ORDER is left alone. */
SCREENLINK_API void* add_dynamic(void* program, void* panel, int id, int xCoord, int yCoord,
                                 int width, int height, const char* relativeProgram,
                                 int runMode, const char* updateFrequency, int transparency);

/* Text, time, calendar and dynamic units; 0 or -1. */
SCREENLINK_API int add_text_unit_text(void* panel, int stayTime, int stuntSpeed,
                                      const char* fontName, int fontSize,
                                      const char* fontAttributes, const char* fontAlignment,
                                      const char* fontColor, const char* bgColor,
                                      const char* content);
SCREENLINK_API int add_rich_text_unit(void* panel, int stayTime, int stuntSpeed,
                                      const char* bgImagePath, const char* bgColor,
                                      const char* content);
SCREENLINK_API int add_time_unit(void* panel, const char* content, const char* fontColor,
                                 const char* fontName, int fontSize, int contentX, int contentY,
                                 const char* fontAttributes);
SCREENLINK_API int add_calendar_unit(void* panel, const char* mode, const char* fontColor,
                                     const char* fontName, int fontSize, int contentX,
                                     int contentY, const char* fontAttributes,
                                     const char* textContent);
/* type 1 (text), 4 (URL text) and 5 (proxy text) are the text kinds of a live
 * update; file_path is the unit's local file. */
SCREENLINK_API int add_dynamic_unit(void* panel, int type, int stuntType, int stuntSpeed,
                                    int stayTime, const char* file_path, int gifFlag,
                                    const char* bgColor, int fontSize, const char* fontName,
                                    const char* fontColor, const char* fontAttributes,
                                    const char* alignment_H, const char* alignment_V,
                                    int volume, int scaleMode, int rotationMode,
                                    const char* keyList, const char* proxyService);

/*
 * The database unit and its formats. The records are the host's, packed, and
 * only read; every text must be non-null (a null text, like a null record
 * or handle, fails with -1). The
 * reserved members are never read. Each int is 4 bytes and each text one
 * pointer: on 32-bit ARM every field is 4 bytes wide.
 */
#pragma pack(push, 1)
typedef struct DBUnitInfo {
    int32_t reserved1;
    const char* bgImage;       /* local path of a background image */
    int pageStayTime;
    int32_t reserved4;
    const char* dbType;
    const char* host;
    int port;
    int32_t reserved8;
    const char* user;
    const char* password;
    const char* dbName;
    const char* queryCommand;
    const char* oddLinesBgColor;
    const char* evenLinesBgColor;
    const char* oddLinesFontColor;
    const char* evenLinesFontColor;
    const char* fontName;
    int fontSize;
    int32_t reserved19;        /* the size unit is always "point" */
    const char* fontAttributes;
    const char* alignment_H;
    const char* alignment_V;
    int autoLF;
    int rowToColumn;
    int displayFieldName;
    int paintTable;
    int tableLineWidth;
    const char* tableLinear;
    const char* tableLineColor;
    int displayRows;
    int displayColumns;
    const char* tableName;
} DBUnitInfo;

typedef struct SpecifyRowInfo {
    int row;
    int rowHeight;
    const char* bgColor;
    const char* fontName;
    const char* fontColor;
    int fontSize;
    int32_t reserved7;
    const char* fontAttributes;
    const char* alignment_H;
    const char* alignment_V;
    int autoLF;
} SpecifyRowInfo;

typedef struct SpecifyColumnInfo {
    int column;
    int columnWidth;
    const char* bgColor;
    const char* fontName;
    const char* fontColor;
    int fontSize;
    int32_t reserved7;
    const char* fontAttributes;
    const char* alignment_H;
    const char* alignment_V;
    int autoLF;
} SpecifyColumnInfo;

typedef struct SpecifyCellInfo {
    int row;
    int column;
    const char* content;
    const char* bgColor;
    const char* fontName;
    const char* fontColor;
    int fontSize;
    int32_t reserved8;
    const char* fontAttributes;
    const char* alignment_H;
    const char* alignment_V;
    int autoLF;
} SpecifyCellInfo;
#pragma pack(pop)
SL_STATIC_ASSERT(sizeof(int) == 4, "ints of the records are 4 bytes");
SL_STATIC_ASSERT(sizeof(DBUnitInfo) == 14 * 4 + 18 * sizeof(char*), "DBUnitInfo is packed");
SL_STATIC_ASSERT(sizeof(void*) != 4 || sizeof(DBUnitInfo) == 128, "DBUnitInfo: 128 bytes on 32-bit");
SL_STATIC_ASSERT(offsetof(DBUnitInfo, port) == 4 + sizeof(char*) + 8 + 2 * sizeof(char*), "DBUnitInfo.port");
SL_STATIC_ASSERT(offsetof(DBUnitInfo, fontSize) == 5 * 4 + 12 * sizeof(char*), "DBUnitInfo.fontSize");
SL_STATIC_ASSERT(offsetof(DBUnitInfo, tableName) == 14 * 4 + 17 * sizeof(char*), "DBUnitInfo.tableName");
SL_STATIC_ASSERT(sizeof(SpecifyRowInfo) == 5 * 4 + 6 * sizeof(char*), "SpecifyRowInfo is packed");
SL_STATIC_ASSERT(sizeof(void*) != 4 || sizeof(SpecifyRowInfo) == 44, "SpecifyRowInfo: 44 bytes on 32-bit");
SL_STATIC_ASSERT(offsetof(SpecifyRowInfo, autoLF) == 4 * 4 + 6 * sizeof(char*), "SpecifyRowInfo.autoLF");
SL_STATIC_ASSERT(sizeof(SpecifyColumnInfo) == 5 * 4 + 6 * sizeof(char*), "SpecifyColumnInfo is packed");
SL_STATIC_ASSERT(sizeof(void*) != 4 || sizeof(SpecifyColumnInfo) == 44, "SpecifyColumnInfo: 44 bytes on 32-bit");
SL_STATIC_ASSERT(offsetof(SpecifyColumnInfo, autoLF) == 4 * 4 + 6 * sizeof(char*), "SpecifyColumnInfo.autoLF");
SL_STATIC_ASSERT(sizeof(SpecifyCellInfo) == 5 * 4 + 7 * sizeof(char*), "SpecifyCellInfo is packed");
SL_STATIC_ASSERT(sizeof(void*) != 4 || sizeof(SpecifyCellInfo) == 48, "SpecifyCellInfo: 48 bytes on 32-bit");
SL_STATIC_ASSERT(offsetof(SpecifyCellInfo, fontSize) == 8 + 4 * sizeof(char*), "SpecifyCellInfo.fontSize");

/* Puts the record's values as the unit's attributes onto the unit handle,
 * then appends a copy of the handle (with the formats it holds) to the
 * database panel handle; formats added later do not reach that copy. On a
 * null text: -1, nothing reaches the panel, and the handle keeps the values
 * put before it; a null record or handle changes nothing. */
SCREENLINK_API int add_db_unit(void* panel, void* unit, const DBUnitInfo* info);
/* Each appends one format to the database unit handle; 0 or -1 (handle
 * unchanged). */
SCREENLINK_API int add_db_unit_specifyrow(void* unit, const SpecifyRowInfo* info);
SCREENLINK_API int add_db_unit_specifycolumn(void* unit, const SpecifyColumnInfo* info);
SCREENLINK_API int add_db_unit_specifycell(void* unit, const SpecifyCellInfo* info);
/* @composition-end */

/* ---- Program transfer and dynamic areas -------------------------------- */
/* @transfer */

/*
 * Builds the playlist into the work directory `dir` (a local folder path;
 * a missing trailing "/" is added; made with its parents when missing)
 * without sending it:
 * every media file is named by the MD5 of its content, each program's file
 * is written under dir + "programs/program_<i>/" and the playlist file
 * under dir + "lists/", each named <md5>.xml. The playlist's own programs
 * are not changed, so a build can be repeated with the same result. Each
 * file is created new under a time-stamped name (never through an existing
 * name or link), synced, and then renamed to its MD5 name, and its folder
 * is synced after the rename: after a power cut a name holds the whole file
 * or none. Nothing is written outside `dir`: `dir` itself may be a link
 * (the host chose it), but the folders below it ("programs", "lists",
 * "programs/program_<i>") are made and entered without following links, and
 * a link there fails the build. A media file is read once for its name and
 * its size; one that changes while it is read (a host still writing it) is
 * read once more, and fails the build if it changes again. A media file
 * that cannot be read (missing, a folder, unreadable) is left out of the
 * build, with what names it, as is, and logged once: "build: the media
 * file <path> cannot be read and is left out".
 * Returns 0 when built; -1 for a failure (logged: an empty dir, a missing
 * required attribute, a media file name without an extension, a file that
 * cannot be written, as on a full disk, a link below dir, a media file that
 * kept changing while it was read, a timed schedule too large); -10
 * for a playlist that cancel_send_program stopped, before or during the
 * build (a cancel ends it within about two seconds, also while it reads a
 * large media file of any kind). A failed or cancelled build also becomes the playlist's transfer
 * status, is not sent as made, and removes the files it wrote itself
 * (files that stood there before stay). A null playlist or dir: -1, and
 * nothing changes.
 */
SCREENLINK_API int make_program(void* playlist, const char* dir);
/* Records the MD5 of the video file at `path` (the exact text of the video
 * unit's file), so that the build reads that video's size only instead of
 * hashing it. Only 32 hexadecimal digits are recorded (kept in lower case);
 * any other text is ignored with a log line. A video whose path has no
 * recorded MD5 is hashed. A send and a local export still check the bytes:
 * a video whose content is not the MD5 given ends them with -1, with nothing
 * under that name. Null texts record nothing. */
SCREENLINK_API void add_video_md5(void* playlist, const char* md5, const char* path);

/* The order number the next bulletin gets; reset to 0 by each program
 * transfer (and by playing the bulletins). */
extern SCREENLINK_API int BULLETIN_ORDER;

/*
 * Sends the playlist to the controller at ip:port (one-shot: its own login,
 * and its logout on every way out) or, in send_program_dwhand, in the session of a net_login
 * handle, which stays open. Both first set AREA_ORDER and BULLETIN_ORDER to 0.
 * A media file is sent only while it is the file the build named: one whose
 *   device, inode, size, modification or change time moved since the build
 *   read it (rewritten, replaced, even by a link) ends the send with -1
 *   before any byte of it is sent, with a log line that says to build
 *   again. (One that is gone is unreadable: 999.)
 * mode 0: uploads the files the controller lacks and plays the playlist
 *   (save 1: the controller keeps it as its playlist); when the controller
 *   already plays it, nothing is stopped or played again (a look at the
 *   player that fails counts as not playing it).
 * mode 2: uploads every file and announces the playlist as an insert list
 *   with the count and duration of add_insert_list; each program and
 *   playlist file the build wrote is deleted locally once the controller
 *   holds it, and only while its name still holds the very file that build
 *   placed (an equal playlist built there since keeps its own; the host's
 *   media files are never deleted, whatever their names). From then on the
 *   playlist counts as not built: a send with made 1 fails with -1 before
 *   any request.
 * any other mode: copies every file into dir + "share/", "programs/" and
 *   "lists/" (made when missing; a missing trailing "/" of dir is added);
 *   contacts no controller. dir may be on another file system than the
 *   files, and may itself be a link; a link at "share", "programs" or
 *   "lists" ends the export with -1, and nothing is written through it.
 *   Each file is copied under a temporary name in its folder
 *   ("x_<stamp>.part"), synced, and then renamed (its folder synced after),
 *   so a name there never holds a part of a file; the copy is hashed as it
 *   goes, and a file whose size or MD5 is not the one its name says (the
 *   host changed it since the build, or gave a wrong video MD5) ends the
 *   export with -1, with nothing under that name. A file already under its
 *   name is kept only when its size and MD5 are those of the name, and is
 *   replaced otherwise. A copy that fails (a full disk) ends the export
 *   with -1. An export first removes the temporary files that an export
 *   killed in the middle of a copy left in these folders: a running copy
 *   holds an exclusive lock (flock) on its temporary file as long as it
 *   exists, and only files whose lock can be taken are removed, so a copy
 *   that runs, in this process or another, is never touched.
 * made 1: the playlist was built by make_program (or an earlier send) and is
 *   not built again; a playlist whose last build failed, or that was never
 *   built, then fails with -1 before any request. So does one whose build's
 *   own program or playlist files are no longer the very files that build
 *   placed (the host emptied the folder, or an equal playlist was built
 *   there since: the same names, another build's files), logged as
 *   "changed since the build placed it"; one replaced while the send runs
 *   ends it with -1 before any byte of it is sent. Any other value builds it
 *   into `dir` first, as make_program does (a failed build: -1, a cancelled
 *   one: -10; neither sends nor exports anything).
 * An empty dir is refused with -1 before any request whenever it is used:
 *   for a build (made other than 1) and for a local export.
 * A cancelled playlist (cancel_send_program) never reaches the player,
 *   unless its "Play" or "insertList" was already sent when the cancel came:
 *   a request on its way cannot be called back, and the controller may then
 *   play the list although the call returns -10 (it does not wait for the
 *   reply). A cancel ends the transfer at once: the request in flight ends within
 *   50 ms (an upload chunk within a second) without waiting for its reply,
 *   nothing more is asked, uploaded, placed, stopped or played (a file
 *   whose upload was done is not placed; one being placed is finished or
 *   put back), and all that follows is the check of what the cut upload
 *   sent (half a second at most, see below) with the deletion of a file it
 *   does not keep, the switch-off of uploads that the transfer switched on
 *   and, in the one-shot form, the logout, each request waiting at most
 *   half a second. The result is -10, whatever the
 *   step the cancel cut short returned; only a transfer that had done all
 *   it was asked to (its "Play" or "insertList" accepted) before the cancel
 *   keeps its 0. So the call returns within about two seconds of the
 *   cancel even when the link is down (uploads may then be left on). A
 *   send of a playlist cancelled before the call sends nothing and returns
 *   -10. A local export ends with -10 too, before its next file or within a
 *   copy (the file being copied is not placed). The capacity check counts
 *   each distinct file once.
 * Returns the transfer status, also kept in the playlist: 0 done; the login's
 * code; 2010 the controller's properties or disk could not be read; 2011 the
 * controller reports no screen data; 60 the medium is smaller than the bytes
 * still needed, 50 its free room is, and only then *freeSize and *totalSize
 * receive the medium's free and total bytes; -10 cancelled; SL_HTTP_REFUSED a
 * request refused at the HTTP level; another controller or upload code, or
 * the code of a switch-off of uploads that still failed after every file was
 * placed (then nothing is stopped or played; see the switch-off above); -1 a
 * local failure (logged), a chunk the controller did not confirm (a reply of
 * 2xx that lists none of its bytes, such as a proxy's page), an ended handle,
 * or a null argument (then nothing is sent and the counters are left as
 * well).
 * Every file goes out checked against the MD5 that names it: the bytes as
 *   they are sent (and, for a resumed upload, the part the controller held
 *   already, read from the local file) must be that file. One that is not
 *   (written while it was sent, in place or through a shared mapping, or
 *   named by a wrong add_video_md5) ends the send with -1 before it is
 *   placed: nothing stands under its name.
 * An upload cut short (a cancel, a lost link, a timeout, any failure once
 *   bytes went out) is checked the same way before the call returns, the
 *   part it never reached read from the local file. When what went out is
 *   that file, the controller keeps it, unplaced, and the next send of the
 *   file resumes from it. When it is not, or a cancel left no time to read
 *   the file (the check goes on for half a second after the cancel), it is
 *   not kept; nor is one whose move into place the controller refused (a
 *   controller that checks the MD5 of what it places refuses bytes that
 *   are not the name's). A file not kept is deleted on the controller
 *   ("deleteFile" with its MD5, the name the upload went under), and the
 *   next send of it, in this process or another, sends it whole; so does
 *   every send that finds a file already whole on the controller but never
 *   placed. A controller that does not delete such a file keeps it: this
 *   process still sends it whole next time (a log line says so), another
 *   process only when it was whole.
 * What no check can know: the part of a file that a process which ended
 *   before its check (killed, or the host went down) had sent while the
 *   file changed. It stays on the controller, unjudged, and the next send
 *   resumes from it, reading that part for its check from the local file,
 *   not from the controller. A controller that checks the MD5 of what it
 *   places refuses it, the part is deleted, and the send after sends the
 *   file whole and places it. A controller that places whatever it holds
 *   places those bytes under the file's name: the worst case, which a host
 *   avoids by replacing media files (a new file renamed over the old one)
 *   rather than writing into them while a send may run.
 */
SCREENLINK_API int send_program(const char* ip, unsigned short port, const char* user,
                                const char* password, const char* dir, void* playlist, int mode,
                                long long* freeSize, long long* totalSize, int made, int save);
SCREENLINK_API int send_program_dwhand(unsigned long handle, const char* ip, const char* dir,
                                       void* playlist, int mode, long long* freeSize,
                                       long long* totalSize, int made, int save);
/* Progress of the playlist's transfer, for another thread while a send runs:
 * total bytes and files of the build, bytes sent, bytes per second, seconds
 * left and files done. Each send starts the sent bytes and the files done at
 * 0; bytes count while they leave (a chunk that fails, or that the controller
 * does not confirm, takes its bytes back out), so sent never exceeds total,
 * and a send that returns 0 ends with sent equal to total (files the
 * controller already held count as sent). The rate is the bytes sent over
 * the time since the send (or its build) began, on a monotonic clock that
 * no change of the system time moves: 0 until time has passed, and over the
 * first second the bytes sent so far, so it never exceeds them.
 * A null playlist or output: nothing is written. */
SCREENLINK_API void query_rate(void* playlist, long long* total, long long* sent, int* rate,
                               int* remaining, int* fileCount, int* filesDone);
/* Stops the playlist's build or transfer (the send then returns -10, see
 * send_program): a request in flight ends within 50 ms, an upload within a
 * second, also in the middle of a chunk, and the file it was sending is not
 * placed. It never waits. The playlist stays cancelled. Null is ignored. */
SCREENLINK_API void cancel_send_program(void* playlist);

/*
 * Dynamic areas: live updates of a playing program's dynamic areas
 * (add_dynamic) and what the controller keeps of them. One-shot forms log in
 * and out as the functions below (the logout goes out also after a refused
 * login); _dwhand forms run in a net_login session, which stays usable.
 *
 * update_dynamic sends every area of the playlist's programs with its units
 * and their files, eight areas per request; update_dynamic_small sends the
 * same with the units' local paths instead of files; update_dynamic_unit and
 * update_dynamic_unit_small send only each unit's content, in one request.
 * immediatelyPlay and cover go to the controller as given (cover as decimal
 * text); clearFirst 1 clears every area of the controller first, and a
 * refused clear is the result. The forms with files open the controller's
 * uploads around their posts and close them again.
 * The forms with files read each unit file once, before their first post (a
 * file named by several units once): the MD5 in its part's name and the
 * bytes its part carries come from that one reading, so a file rewritten
 * while the call runs goes out as it was read, never as other bytes under
 * its name. A file that changes while it is read is read once more, and
 * fails the call if it changes again. What was read is held in memory for
 * the call only: 64 MiB at most in all, each distinct file once; a call
 * whose files hold more fails with -1 before anything is sent.
 * Results: 0; the login's code; the first request that failed (an empty or
 * unreadable reply to the requests of the small forms is -1; the forms with
 * files: the switch-on, the posts, then the switch-off; a post has gone
 * through on an empty reply or on a success naming it that is no refusal;
 * a refusal (an "error" where the protocol puts one, as said for every
 * request) fails it with its code or -1 when the code cannot be read, and
 * any other reply fails the post with -1); -10 for a playlist that cancel_send_program stopped (nothing is sent, not even the
 * login); -1 for a null playlist or text, or a unit file that cannot be read
 * (forms with files; nothing is posted then).
 * Every text that goes into a request must be UTF-8: an immediatelyPlay or
 * an ids text that is not (malformed or overlong sequences, encoded
 * surrogates) gives -1 and nothing is sent, not even the login. Any other
 * request of the library that would carry such a text is not sent either
 * and fails with -1.
 */
SCREENLINK_API int update_dynamic(const char* ip, unsigned short port, const char* user,
                                  const char* password, void* playlist,
                                  const char* immediatelyPlay, int cover, int clearFirst);
SCREENLINK_API int update_dynamic_dwhand(void* handle, void* playlist,
                                         const char* immediatelyPlay, int cover,
                                         int clearFirst);
SCREENLINK_API int update_dynamic_small(const char* ip, unsigned short port, const char* user,
                                        const char* password, void* playlist,
                                        const char* immediatelyPlay, int cover, int clearFirst);
SCREENLINK_API int update_dynamic_small_dwhand(void* handle, void* playlist,
                                               const char* immediatelyPlay, int cover,
                                               int clearFirst);
SCREENLINK_API int update_dynamic_unit(const char* ip, unsigned short port, const char* user,
                                       const char* password, void* playlist);
SCREENLINK_API int update_dynamic_unit_dwhand(void* handle, void* playlist);
SCREENLINK_API int update_dynamic_unit_small(const char* ip, unsigned short port,
                                             const char* user, const char* password,
                                             void* playlist);
SCREENLINK_API int update_dynamic_unit_small_dwhand(void* handle, void* playlist);
/* Asks the controller to save the areas whose last update (update_dynamic or
 * update_dynamic_small on this playlist) held URL or proxy text units, in
 * the text order of their ids. */
SCREENLINK_API int save_dynamic(const char* ip, unsigned short port, const char* user,
                                const char* password, void* playlist);
SCREENLINK_API int save_dynamic_dwhand(void* handle, void* playlist);
/* Saves the areas of `ids`, separated by ";" (a run of ";" is one separator;
 * empty pieces are sent as empty ids). */
SCREENLINK_API int save_dynamic_forid(const char* ip, unsigned short port, const char* user,
                                      const char* password, const char* ids);
/* Clears every dynamic area. */
SCREENLINK_API int clear_dynamic(const char* ip, unsigned short port, const char* user,
                                 const char* password);
SCREENLINK_API int clear_dynamic_dwhand(void* handle);
/* Clears the areas of `ids`, separated by "," (empty pieces are dropped). */
SCREENLINK_API int delete_input_dynamic(const char* ip, unsigned short port, const char* user,
                                        const char* password, const char* ids);
SCREENLINK_API int delete_input_dynamic_dwhand(void* handle, const char* ids);
/* Deletes every saved dynamic file. */
SCREENLINK_API int delete_save_dynamic(const char* ip, unsigned short port, const char* user,
                                       const char* password);
SCREENLINK_API int delete_save_dynamic_dwhand(void* handle);
/* @dynamic-end */

/* ---- Playback and administration --------------------------------------- */
/* @admin */
/*
 * Every function here talks to one controller in one of two forms:
 *  - the one-shot form takes ip, port, user and password first; it opens a
 *    session to "http://ip:port/", logs in, runs its requests, logs out and
 *    returns. A refused login returns the login's code (-1 when the
 *    controller cannot be reached or gives no verification code) and sends
 *    none of the function's requests; the code of the closing logout is never
 *    returned.
 *  - the _dwhand form takes a handle of net_login first and runs the same
 *    requests in that session, which stays open. A null handle, or one that
 *    net_logout already ended, returns -1 and sends nothing.
 * A null pointer argument returns -1 and sends nothing. Results are 0, a
 * libcurl code, -1 (empty or unreadable reply, a refusal whose code is 0, or
 * a local failure), SL_HTTP_REFUSED (a reply status outside 2xx) or the
 * controller's error code. A reply may always make a call fail, but only
 * one that names the call makes it succeed: a refusal fails it with its
 * code whether it names the function or not; a success naming no function
 * is unreadable. A refusal is a reply that holds an "error" where the
 * protocol puts one, in any letter case: the "error" of its
 * "remotefunction" (its code), or another member so named beside
 * "remotefunction" or directly in it (its "code" when that is an integer
 * other than 0, else -1); this holds for every request, the multipart
 * posts of the dynamic-area forms included. Members inside a reply's
 * output are its data, whatever their names: an "error" there (a state's
 * text, an item's count) is read as any other member. A reply is read only as the answer to
 * its own request: one naming another function, or repeating a member the
 * library reads (its "remotefunction", a "code", an output member), or whose
 * texts are not valid UTF-8 (malformed or overlong sequences, encoded
 * surrogates, code points past U+10FFFF), is unreadable. A one-shot call logs
 * out of the session it opened on every way out, also after a failed step (a
 * logout that fails is sent once more a second later).
 * Calls that switch the controller's uploads or downloads on switch them
 * off again however they end, also after a switch-on whose answer was lost
 * or could not be read, which may have switched them on. A failed
 * switch-off is sent again after a pause of a quarter of a second, then of
 * twice as long each time, within a budget of five seconds that also bounds
 * each attempt's wait for its reply.
 * One that still fails is logged ("uploads may be left on": while they are
 * on, a controller takes upload chunks without a login) and is a failed step
 * of the call: its code (a libcurl code, SL_HTTP_REFUSED or the
 * controller's) is the result when no step before it failed, and the calls
 * that end at their first failure (the program transfer, the logo, firmware,
 * certificates, fonts) end there: what they placed is not played or
 * installed. Calls of this process that use the same switch of one
 * controller at once (host threads, a handle and a one-shot) share it: a
 * controller is the numeric address and port its connection reached,
 * however the host spelled the address, and a controller reached through
 * the relay is the relay's address and the channel's port, apart from the
 * same controller reached directly. Each sends its switch-on,
 * and only the last to end sends the switch-off, so none switches the
 * others' uploads off under them.
 * Calls that place a file they uploaded (the program transfer, bulletins,
 * the logo, firmware, certificates, fonts, audio, upload_file) upload it
 * under its MD5 and check, resume, keep or delete what went out as
 * send_program says, and move it into place with "MoveFile". A move whose reply was lost or could not be read
 * (a reset, a timeout, an error status) is looked up, and counts as done
 * when the controller holds the whole new file in place. An old copy the
 * new file replaces is set aside first and deleted only once the new file
 * is in place; that delete is no step of the call: when it fails, the call
 * still returns 0 and the old copy stays on the controller under its
 * set-aside name (a log line names it).
 *
 * Text outputs: the interface passes no size with a text output, so each one
 * has a documented capacity (a constant below) that the caller's buffer must
 * hold; the library never writes more than that many bytes, NUL included,
 * and cuts a longer text at a UTF-8 character boundary.
 */

/* The capacity of a text output whose function names no other. */
#define SL_TEXT_CAPACITY 256
/* The capacity of set_xser_cmd's data output. */
#define SL_XSER_DATA_CAPACITY 4096

/* Playback control. Sequences of several requests send every request, also
 * after one failed (an unlock always follows a lock), and return the code of
 * the first request that failed (0 when all succeeded). */

/* Locks the screen, stops program playback, deletes the material no program
 * uses, unlocks the screen and plays an empty playlist. */
SCREENLINK_API int clear_material(const char* ip, unsigned short port, const char* user,
                                  const char* password);
SCREENLINK_API int clear_material_dwhand(void* handle);
/* Only deletes the material no program uses. */
SCREENLINK_API int only_clear_material_dwhand(void* handle);
/* Opens (flag 1) or closes (flag 0) the controller's uploads (direction 0) or
 * downloads (any other direction). flag is sent as given. */
SCREENLINK_API int enable_uploaddownload(const char* ip, unsigned short port, const char* user,
                                         const char* password, int flag, int direction);
SCREENLINK_API int enable_uploaddownload_dwhand(void* handle, int flag, int direction);
/* Deletes every program and its material. */
SCREENLINK_API int clear_all_program(const char* ip, unsigned short port, const char* user,
                                     const char* password);
SCREENLINK_API int clear_all_program_dwhand(void* handle);
/* Plays the controller-side playlist file `list` (as a transfer names it:
 * "lists/<md5>.xml"); save 1 asks the controller to keep it as its
 * playlist, any other value not. */
SCREENLINK_API int play_program(const char* ip, unsigned short port, const char* user,
                                const char* password, const char* list, int save);
SCREENLINK_API int play_program_dwhand(void* handle, const char* list, int save);
/* Locks the screen, stops program playback and unlocks the screen. */
SCREENLINK_API int stop_play_program(const char* ip, unsigned short port, const char* user,
                                     const char* password);
SCREENLINK_API int stop_play_program_dwhand(void* handle);
/* Stores the count and duration that a later insert-list transfer of this
 * playlist sends, replacing earlier ones. Sends nothing; null is ignored. */
SCREENLINK_API void add_insert_list(void* playlist, int count, int duration);
/* stop_play_insert_list and its handle form: see the C++ section below. */

/* Control operations. */

/* Restarts the controller / its player application. */
SCREENLINK_API int restart_boot(const char* ip, unsigned short port, const char* user,
                                const char* password);
SCREENLINK_API int restart_boot_dwhand(void* handle);
SCREENLINK_API int restart_app(const char* ip, unsigned short port, const char* user,
                               const char* password);
SCREENLINK_API int restart_app_dwhand(void* handle);
/* Locks (1) or unlocks (0) the screen; the value is sent as given. */
SCREENLINK_API int lock_screen(const char* ip, unsigned short port, const char* user,
                               const char* password, int lock);
SCREENLINK_API int lock_screen_dwhand(void* handle, int lock);
/* Locks (1) or unlocks (0) the program named `program`. */
SCREENLINK_API int lock_program(const char* ip, unsigned short port, const char* user,
                                const char* password, int lock, const char* program);
SCREENLINK_API int lock_program_dwhand(void* handle, int lock, const char* program);
/* Sets the PPP access point: name, dial number, user name and password. */
SCREENLINK_API int set_apn(const char* ip, unsigned short port, const char* user,
                           const char* password, const char* apn, const char* number,
                           const char* apnUser, const char* apnPassword);
SCREENLINK_API int set_apn_dwhand(void* handle, const char* apn, const char* number,
                                  const char* apnUser, const char* apnPassword);
/*
 * Passes serial command `command` with `data` and its stated `length` (sent
 * as given) to the controller and reads its answer. Only when 0 is returned
 * are the outputs written: the answer's command, status and stated length,
 * and its data text into `dataOut` (SL_XSER_DATA_CAPACITY bytes, NUL
 * included). An answer whose command, status or length is not a decimal
 * number returns -1 and writes nothing.
 */
SCREENLINK_API int set_xser_cmd(void* handle, int command, const char* data, int length,
                                char* dataOut, int* commandOut, int* statusOut, int* lengthOut);

/* @settings */
/* Output, power, size and identity settings. Numbers are sent as their
 * decimal texts and texts as given; nothing is range-checked here, and a
 * value the controller refuses comes back as its error code. Arrays come
 * with a count: a count of zero or less sends an empty list and leaves the
 * array unread; a null array with a positive count returns -1 and sends
 * nothing. */

/* A fixed brightness. */
SCREENLINK_API int set_screen_brightness(const char* ip, unsigned short port, const char* user,
                                         const char* password, int brightness);
SCREENLINK_API int set_screen_brightness_dwhand(void* handle, int brightness);
/* Brightness driven by the light sensor at `sensorAddress`: the brightness
 * levels and the sensor readings they belong to, each list in the caller's
 * order (the counts are not compared). */
SCREENLINK_API int set_screen_auto_brightness(const char* ip, unsigned short port,
                                              const char* user, const char* password,
                                              const unsigned short* levels, int levelCount,
                                              const unsigned short* readings, int readingCount,
                                              const char* sensorAddress);
SCREENLINK_API int set_screen_auto_brightness_dwhand(void* handle, const unsigned short* levels,
                                                     int levelCount,
                                                     const unsigned short* readings,
                                                     int readingCount, const char* sensorAddress);
/* A custom list of brightness values. */
SCREENLINK_API int set_screen_cus_brightness(const char* ip, unsigned short port,
                                             const char* user, const char* password,
                                             const unsigned short* values, int count);
SCREENLINK_API int set_screen_cus_brightness_dwhand(void* handle, const unsigned short* values,
                                                    int count);
/* The audio volume. A refused setting is sent once more at once; the result
 * is the second attempt's. */
SCREENLINK_API int set_screen_volumn(const char* ip, unsigned short port, const char* user,
                                     const char* password, int volume);
SCREENLINK_API int set_screen_volumn_dwhand(void* handle, int volume);

/* Switches the screen on or off at once (status sent as given). A refused
 * switch is sent once more at once; the result is the second attempt's. */
SCREENLINK_API int set_screen_turnonoff(const char* ip, unsigned short port, const char* user,
                                        const char* password, int status);
SCREENLINK_API int set_screen_turnonoff_dwhand(void* handle, int status);
/* A timed on/off schedule, built locally and sent whole: start-time text to
 * action. Entries are held and sent in byte-wise order of their start-time
 * texts ("8:00" sorts after "18:00"); adding a start time again replaces its
 * action. Sending reads the schedule only, so it can be sent again, to other
 * controllers, and extended in between. delete_turnonoff ignores null; a
 * null schedule or start time is ignored by add_turnonoff and makes the send
 * functions return -1. */
SCREENLINK_API void* create_turnonoff(void);
SCREENLINK_API void add_turnonoff(void* schedule, int action, const char* startTime);
SCREENLINK_API void delete_turnonoff(void* schedule);
SCREENLINK_API int set_screen_cus_turnonoff(const char* ip, unsigned short port,
                                            const char* user, const char* password,
                                            void* schedule);
SCREENLINK_API int set_screen_cus_turnonoff_dwhand(void* handle, void* schedule);
/* Cancels the controller's schedule; no local schedule is touched. */
SCREENLINK_API int cancel_screen_cus_turnonoff(const char* ip, unsigned short port,
                                               const char* user, const char* password);
SCREENLINK_API int cancel_screen_cus_turnonoff_dwhand(void* handle);

/* The screen's pixel size and rotation. */
SCREENLINK_API int set_screen_size(const char* ip, unsigned short port, const char* user,
                                   const char* password, int width, int height, int rotation);
SCREENLINK_API int set_screen_size_dwhand(void* handle, int width, int height, int rotation);
/* A folded screen: its size, fold type and fold count, then the segment
 * heights and the segment widths, each with its own count (not compared with
 * each other nor with the fold count). */
SCREENLINK_API int set_fold_screen_size(const char* ip, unsigned short port, const char* user,
                                        const char* password, int width, int height,
                                        int foldType, int foldCount, const int* foldHeights,
                                        int heightCount, const int* foldWidths,
                                        int widthCount);
SCREENLINK_API int set_fold_screen_size_dwhand(void* handle, int width, int height, int foldType,
                                               int foldCount, const int* foldHeights,
                                               int heightCount, const int* foldWidths,
                                               int widthCount);

/* Identity, display and regional settings, each one request. */
SCREENLINK_API int set_screen_barcode(const char* ip, unsigned short port, const char* user,
                                      const char* password, const char* barcode);
SCREENLINK_API int set_screen_barcode_dwhand(void* handle, const char* barcode);
SCREENLINK_API int set_screen_ip_flag(const char* ip, unsigned short port, const char* user,
                                      const char* password, int flag);
SCREENLINK_API int set_screen_ip_flag_dwhand(void* handle, int flag);
SCREENLINK_API int set_screen_led_flag(const char* ip, unsigned short port, const char* user,
                                       const char* password, int flag);
SCREENLINK_API int set_screen_led_flag_dwhand(void* handle, int flag);
/* 0: LCD output; any other value: DVI. */
SCREENLINK_API int set_screen_output_type(const char* ip, unsigned short port, const char* user,
                                          const char* password, int type);
SCREENLINK_API int set_screen_output_type_dwhand(void* handle, int type);
/* 0: normal (asynchronous) playback; any other value: synchronous. */
SCREENLINK_API int set_screen_player_type(const char* ip, unsigned short port, const char* user,
                                          const char* password, int mode);
SCREENLINK_API int set_screen_player_type_dwhand(void* handle, int mode);
SCREENLINK_API int set_screen_name(const char* ip, unsigned short port, const char* user,
                                   const char* password, const char* name);
SCREENLINK_API int set_screen_name_dwhand(void* handle, const char* name);
/* The time zone and the time server with its flag and interval. */
SCREENLINK_API int set_screen_timezone(const char* ip, unsigned short port, const char* user,
                                       const char* password, int flag, const char* zone,
                                       const char* server, int interval);
SCREENLINK_API int set_screen_timezone_dwhand(void* handle, int flag, const char* zone,
                                              const char* server, int interval);
SCREENLINK_API int set_screen_language(const char* ip, unsigned short port, const char* user,
                                       const char* password, const char* language);
SCREENLINK_API int set_screen_language_dwhand(void* handle, const char* language);
/* The serial port, sent as the one text "first,second,number,third" with the
 * texts as given: a comma inside one of them adds a field. */
SCREENLINK_API int set_serial(const char* ip, unsigned short port, const char* user,
                              const char* password, const char* first, const char* second,
                              int number, const char* third);
SCREENLINK_API int set_serial_dwhand(void* handle, const char* first, const char* second,
                                     int number, const char* third);
/* The storage medium the controller plays from. */
SCREENLINK_API int set_screen_storage_media(const char* ip, unsigned short port,
                                            const char* user, const char* password,
                                            const char* media);
SCREENLINK_API int set_screen_storage_media_dwhand(void* handle, const char* media);
/* @settings-end */
/* ---- Bulletins, logo and firmware -------------------------------------- */
/* @bulletins-logo-firmware */
/*
 * Files placed on the controller: each is named by the MD5 of its content
 * (plus its file name's extension where it keeps one) and uploaded inside the
 * controller's upload switch; when the target ip text equals the relay
 * address, the upload goes the relay way. A file the controller already holds
 * under that name is not sent again and counts as placed. One whose bytes,
 * as they are sent, are not the file its MD5 says (the host wrote into it
 * meanwhile) is not placed, and its upload fails with -1.
 */

/*
 * Writes one bulletin into the folder `dir` (which must exist) as
 * dir/<md5>.xml and registers it in the playlist under the key
 * "bulletin<order + 1>_<md5>", order being BULLETIN_ORDER before the call,
 * which the call advances. Sends nothing. Returns 0, or -1 (nothing
 * registered) when the file cannot be written or renamed, or for a null
 * argument. An empty dir, or a text that XML cannot hold (see Composition),
 * gives -1 with nothing written and BULLETIN_ORDER unchanged. The file is created new under
 * a time-stamped name, never through an existing name or link, then renamed.
 * fontAttributes comes last although the file holds it as its thirteenth
 * attribute.
 */
SCREENLINK_API int add_bulletin(const char* dir, void* playlist, int x, int y, int width,
                                int height, const char* name, int layoutMode, int transparency,
                                int fontSize, const char* fontName, const char* fontColor,
                                const char* bgColor, int stuntType, int stuntSpeed, int stayTime,
                                const char* startDate, const char* stopDate,
                                const char* startTime, const char* stopTime, const char* content,
                                const char* fontAttributes);
/*
 * Sets BULLETIN_ORDER to 0 (first, whatever follows), places every bulletin
 * registered in the playlist as "/bulletins/<key>.xml" and starts bulletin
 * playback. A bulletin whose upload failed is not moved. Returns the code of
 * the start when it failed, else the first failure among the upload switch,
 * the uploads, the moves and the switch-off (0 when all succeeded). The
 * handle form takes the session's ip and port again: the ip chooses the
 * upload's route.
 */
SCREENLINK_API int play_bulletin(const char* ip, unsigned short port, const char* user,
                                 const char* password, void* playlist);
SCREENLINK_API int play_bulletin_dwhand(void* handle, const char* ip, unsigned short port,
                                        void* playlist);
/* Describes one bulletin to the controller directly (no file), with the
 * current BULLETIN_ORDER, which stays as it is. */
SCREENLINK_API int create_bulletin(const char* ip, unsigned short port, const char* user,
                                   const char* password, int x, int y, int width, int height,
                                   const char* name, int layoutMode, int transparency,
                                   int fontSize, const char* fontName, const char* fontColor,
                                   const char* bgColor, int stuntType, int stuntSpeed,
                                   int stayTime, const char* startDate, const char* stopDate,
                                   const char* startTime, const char* stopTime,
                                   const char* content, const char* fontAttributes);
SCREENLINK_API int create_bulletin_dwhand(void* handle, int x, int y, int width, int height,
                                          const char* name, int layoutMode, int transparency,
                                          int fontSize, const char* fontName,
                                          const char* fontColor, const char* bgColor,
                                          int stuntType, int stuntSpeed, int stayTime,
                                          const char* startDate, const char* stopDate,
                                          const char* startTime, const char* stopTime,
                                          const char* content, const char* fontAttributes);
/* Deletes the bulletin the controller knows as `bulletin`. */
SCREENLINK_API int delete_bulletin(const char* ip, unsigned short port, const char* user,
                                   const char* password, const char* bulletin);
SCREENLINK_API int delete_bulletin_dwhand(void* handle, const char* bulletin);
/* Stops bulletin playback. */
SCREENLINK_API int stop_play_bulletin(const char* ip, unsigned short port, const char* user,
                                      const char* password);
SCREENLINK_API int stop_play_bulletin_dwhand(void* handle);

/*
 * Logo: logoflag 1 places the image `file` as "share/<md5><ext>" and then
 * sets it as the logo at `logopos` with the given size; any other flag only
 * sends the flag (the controller needs neither position nor file then:
 * `logopos` and `file` are not read and may be null). Firmware: places
 * `file` the same way, with the signing record `tls` (may be null) on the
 * placement, and then installs it. A file is installed only once it is in
 * place and uploads are off again: a refused upload switch, a failed upload
 * or move, or a switch-off that still failed returns its code and nothing
 * is installed. A file that cannot be read, or whose name has
 * no ".", returns -1 before the upload switch. The handle forms take the
 * session's ip and port again: the ip chooses the upload's route.
 */
SCREENLINK_API int set_screen_logo(const char* ip, unsigned short port, const char* user,
                                   const char* password, int logoflag, const char* logopos,
                                   int width, int height, const char* file);
SCREENLINK_API int set_screen_logo_dwhand(void* handle, const char* ip, unsigned short port,
                                          int logoflag, const char* logopos, int width,
                                          int height, const char* file);
SCREENLINK_API int update_firmware(const char* ip, unsigned short port, const char* user,
                                   const char* password, const char* file, TLSInfo* tls);
SCREENLINK_API int update_firmware_dwhand(void* handle, const char* ip, unsigned short port,
                                          const char* file, TLSInfo* tls);
/* @bulletins-logo-firmware-end */

/* ---- Controller files, capture, logs, player queries, certificates ----- */
/* @files-capture-certificates */
/* The capacity of a folder listing's output. */
#define SL_FOLDER_LISTING_CAPACITY 65536
/* The longest wait of one screen capture (the controller's wait before the
 * first poll plus the polls), in milliseconds: 10 minutes. Negative waits
 * count as 0. */
#define SL_CAPTURE_WAIT_CAP_MS 600000

/* Places the local file as "share/serial_<name><ext>" (ext from the file
 * name), with the signing record `tls` (may be null: none). The file is
 * always sent (that name tells nothing of its content); a file the controller
 * holds under that name is kept until the new one is in place: once the new
 * file has arrived whole, the old one is moved aside on the controller
 * (under "share/aside-<...>.serial_<name><ext>"), the new one moved in, and
 * only then the old one deleted. When the move in fails the old one is
 * moved back, so a failed upload or a refused move leaves it in place (a
 * log line names where it stays should even that fail). A refused move is
 * sent once more; the session logs in again only when the controller no
 * longer knows it, ending it first. -1 before any request for an
 * unreadable file, a file name without ".", or a `name` that would leave
 * "share/" (one that starts with "/" or "\", or holds ".." between
 * separators); otherwise the switch's or the placement's code (0 placed).
 * The handle form's ip chooses the route. */
SCREENLINK_API int upload_file(const char* ip, unsigned short port, const char* user,
                               const char* password, const char* local, const char* name,
                               TLSInfo* tls);
SCREENLINK_API int upload_file_dwhand(void* handle, const char* ip, unsigned short port,
                                      const char* local, const char* name, TLSInfo* tls);
/* Appends the controller file `remote` to the local file (only a whole
 * download is appended: a body of the size the controller gives for the
 * file). Returns the first non-zero code among the steps; -1 when the
 * controller has no such file (or only an empty one), in both forms: the
 * one-shot form does not answer with the switch-off's 0 then; -1 also when
 * the body is not of that size (a proxy's page, an empty reply), with the
 * local file as it was. */
SCREENLINK_API int download_file(const char* ip, unsigned short port, const char* user,
                                 const char* password, const char* remote, const char* local);
SCREENLINK_API int download_file_dwhand(void* handle, const char* remote, const char* local);
/* Deletes the controller files named in `names`, separated by ";" (empty
 * names kept). */
SCREENLINK_API int delete_file(const char* ip, unsigned short port, const char* user,
                               const char* password, const char* names);
/* Moves a controller file to another name. */
SCREENLINK_API int copy_file_dwhand1(void* handle, const char* source, const char* destination);
/* Captures the screen into the local file (png one-shot, jpg handle form):
 * the first non-zero code among the steps; -1 when the picture never became
 * ready, the reply's waits are unreadable, or the download is not of the
 * size the controller gives for the picture (nothing is appended then). */
SCREENLINK_API int get_screen_capture(const char* ip, unsigned short port, const char* user,
                                      const char* password, const char* local, int width,
                                      int height);
SCREENLINK_API int get_screen_capture_dwhand(void* handle, const char* local, int width,
                                             int height);
/* Only orders the capture: on 0 writes the controller's file path
 * (SL_TEXT_CAPACITY) and its two waits; `local` is not read (may be null). */
SCREENLINK_API int get_screen_capture_dwhand1(void* handle, const char* local, int width,
                                              int height, int* minimum, int* maximum,
                                              char* path);
/* Appends the controller's two logs to the two local files. */
SCREENLINK_API int get_screen_log(const char* ip, unsigned short port, const char* user,
                                  const char* password, const char* first, const char* second);
SCREENLINK_API int get_screen_log_dwhand(void* handle, const char* first, const char* second);
/* The listing of a controller folder (SL_FOLDER_LISTING_CAPACITY; empty
 * after a failure). */
SCREENLINK_API int get_screen_folder_files(const char* ip, unsigned short port, const char* user,
                                           const char* password, const char* folder,
                                           char* listing);
SCREENLINK_API int get_screen_folder_files_dwhand(void* handle, const char* folder,
                                                  char* listing);
/* Appends what the controller serves for "/" and then "share" to the local file. */
SCREENLINK_API int get_screen_folder_files_dwhand1(void* handle, const char* local);

/* The output type and player mode as numbers (-1 for an unknown word, also
 * after a failed request); the player's list and program names
 * (SL_TEXT_CAPACITY each, empty after a failure). */
SCREENLINK_API int get_screen_output_type(const char* ip, unsigned short port, const char* user,
                                          const char* password, int* type);
SCREENLINK_API int get_screen_output_type_dwhand(void* handle, int* type);
SCREENLINK_API int get_screen_player_mode(const char* ip, unsigned short port, const char* user,
                                          const char* password, int* mode);
SCREENLINK_API int get_screen_player_mode_dwhand(void* handle, int* mode);
SCREENLINK_API int get_screen_player_file(const char* ip, unsigned short port, const char* user,
                                          const char* password, char* playlist, char* program);
SCREENLINK_API int get_screen_player_file_dwhand(void* handle, char* playlist, char* program);
SCREENLINK_API int set_screen_prompt_flag(const char* ip, unsigned short port, const char* user,
                                          const char* password, const char* prompt);
SCREENLINK_API int set_screen_prompt_flag_dwhand(void* handle, const char* prompt);
/* Asks the controller to connect to a database and run `query`. */
SCREENLINK_API int check_db_info(const char* ip, unsigned short port, const char* user,
                                 const char* password, const char* dbHost, const char* dbPort,
                                 const char* dbUser, const char* dbPassword, const char* dbType,
                                 const char* dbName, const char* query);

/* Installs a certificate: places it as "share/<md5><ext>" with the signing
 * record `tls` (required) and registers it only once it is in place. -1
 * before any request for a null record, an unreadable file or a file name
 * without "."; otherwise the switch's, the placement's or the
 * registration's code. */
SCREENLINK_API int set_tls(const char* ip, unsigned short port, const char* user,
                           const char* password, const char* local, TLSInfo* tls,
                           const char* fingerprint, const char* signature, const char* type);
SCREENLINK_API int set_tls_dwhand(void* handle, const char* ip, unsigned short port,
                                  const char* local, TLSInfo* tls, const char* fingerprint,
                                  const char* signature, const char* type);
SCREENLINK_API int delete_tls(const char* ip, unsigned short port, const char* user,
                              const char* password, const char* signature,
                              const char* fingerprint, const char* type);
SCREENLINK_API int delete_tls_dwhand(void* handle, const char* signature,
                                     const char* fingerprint, const char* type);
/* on 0 sends "off", 1 "on", any other value no switch. */
SCREENLINK_API int verify_switch(const char* ip, unsigned short port, const char* user,
                                 const char* password, int on, const char* signature,
                                 const char* fingerprint);
SCREENLINK_API int verify_switch_dwhand(void* handle, int on, const char* signature,
                                        const char* fingerprint);
/* The controller's switch word (SL_TEXT_CAPACITY); 2010 for any failed read. */
SCREENLINK_API int get_tls_param_dwhand(void* handle, char* out);
/* @files-capture-certificates-end */

/* @peripherals */
/* Proxy, GPIO and vnk proxy settings. Their one-shot forms, like every
 * function of the speech, audio, font, sensor and relay families below, also
 * send the logout after a refused login. */

/* The vnk property "host,port,setting3,setting4,setting5,setting6,setting7":
 * setting3 and setting7 are left empty when -1; the texts go in as given (a
 * comma inside one adds a field). */
SCREENLINK_API int set_vnk_mode(const char* ip, unsigned short port, const char* user,
                                const char* password, int setting3, const char* setting4,
                                const char* setting5, const char* vnkHost,
                                unsigned short vnkPort, const char* setting6, int setting7);
SCREENLINK_API int set_vnk_mode_dwhand(void* handle, int setting3, const char* setting4,
                                       const char* setting5, const char* vnkHost,
                                       unsigned short vnkPort, const char* setting6,
                                       int setting7);
SCREENLINK_API int set_gp_mode(const char* ip, unsigned short port, const char* user,
                               const char* password, int mode);
SCREENLINK_API int set_gp_mode_dwhand(void* handle, int mode);
/* The proxy text may carry a proxy's account: log lines show it as "***". */
SCREENLINK_API int set_proxy(const char* ip, unsigned short port, const char* user,
                             const char* password, const char* proxy);
SCREENLINK_API int set_proxy_dwhand(void* handle, const char* proxy);

/* Speech. add_tts_voice speaks `text` with the given voice settings (each
 * sent as its decimal text). */
SCREENLINK_API int active_tts(const char* ip, unsigned short port, const char* user,
                              const char* password);
SCREENLINK_API int active_tts_dwhand(void* handle);
SCREENLINK_API int add_tts_voice(const char* ip, unsigned short port, const char* user,
                                 const char* password, const char* text, int loop, int gender,
                                 int effect, int volume, int tone, int speed, int number,
                                 int silent);
SCREENLINK_API int add_tts_voice_dwhand(void* handle, const char* text, int loop, int gender,
                                        int effect, int volume, int tone, int speed, int number,
                                        int silent);

/* Audio files. An audio list maps the host's own keys (never sent) to local
 * files; it is uploaded and played in byte-wise order of the keys, and adding
 * a key again replaces its file. On the controller a file is named
 * "share/" + the MD5 of its content + the extension of its file name; a file
 * that cannot be read, or whose name has no ".", is skipped by both
 * upload_audio_file and play_audio: the other files are still placed or
 * played, and the call returns -1 for the skipped file (when it is the first
 * failure). play_audio uploads nothing: it plays what an earlier
 * upload_audio_file of the same files placed, each at volume 100; `loop` is
 * sent as given. delete_create_audio ignores null. */
SCREENLINK_API void* create_manage_audio(void);
SCREENLINK_API void add_manage_audio(void* list, const char* key, const char* path);
SCREENLINK_API void delete_add_audio(void* list, const char* key);
SCREENLINK_API void delete_create_audio(void* list);
/* Places the list's files on the controller (one request to switch uploads
 * on before them and one to switch them off after). A refused switch-on
 * ends the call there: no file is sent, and its code is returned. Otherwise
 * every file is tried; a file the controller already holds counts as
 * placed. Returns the first failure among the switch-on, the skipped files
 * (-1), the uploads and the placements, in key order, and the switch-off;
 * 0 when there was none. */
SCREENLINK_API int upload_audio_file(const char* ip, unsigned short port, const char* user,
                                     const char* password, void* list);
SCREENLINK_API int play_audio(const char* ip, unsigned short port, const char* user,
                              const char* password, void* list, int loop);
SCREENLINK_API int stop_play_audio(const char* ip, unsigned short port, const char* user,
                                   const char* password);

/* The capacity serial_screenonoff needs: the longest message and its NUL. */
#define SL_SCREENONOFF_TEXT_CAPACITY 68
/* Writes the text of a screen on/off message (status sent as given) for the
 * host to deliver over a serial line; contacts no controller. 0, or -1 when
 * no text could be built or `text` is null (nothing written). */
SCREENLINK_API int serial_screenonoff(int status, char* text);

/* Sensors. get_sensor_bus writes the controller's sensor bus names, each
 * followed by ";" ("" when it has none or the request failed), into `buses`
 * (SL_TEXT_CAPACITY bytes). query_seeksensor starts a search on the buses
 * named in `selection` ("A;B"; empty pieces are skipped) and, on 0, writes the
 * controller's shortest and longest wait in seconds; wait times that are not
 * numbers return -1 and write nothing. get_sensor writes one record per
 * sensor, at most SL_SENSOR_CAPACITY, and their number to *count (0 after a
 * refused request). Outputs are written only after a successful login. */
SCREENLINK_API int get_sensor_bus(const char* ip, unsigned short port, const char* user,
                                  const char* password, char* buses);
SCREENLINK_API int query_seeksensor(const char* ip, unsigned short port, const char* user,
                                    const char* password, const char* selection, int* minWait,
                                    int* maxWait);
SCREENLINK_API int get_sensor(const char* ip, unsigned short port, const char* user,
                              const char* password, SensorInfo* sensors, int* count);
/* get_gensor_state: see the C++ section below. */

/* Fonts. A font list maps font names to local font files and a font TLS
 * list maps font names to the host's signing records (they stay the host's
 * and must live until the installations using them return; null means
 * none). The font TLS list handle of add_font and install_font may be null:
 * no records. Both are walked in byte-wise order of the names; adding a name
 * again replaces its entry. delete_add_font removes a name from the font
 * list only. delete_create_font and delete_font_tls free their list and
 * ignore null.
 * query_font writes the controller's listing as text, one kind per buffer
 * (SL_FONT_TEXT_CAPACITY bytes each): "systemfont:" or "customfont:" followed
 * by group[field,value;...] for every font group; a buffer whose kind the
 * controller did not list is not written.
 * install_font places every font file as "fonts/" + its file name (the part
 * of its path after the last "/" or "\") with its signing record, between
 * one switch-on and one switch-off of uploads, then asks the controller to
 * install them; the first failure ends the work and is returned (no install,
 * no wait times). Every font file is sent: a font file the controller holds
 * under that name is kept until the new one is in place (as upload_file
 * does). On
 * 0 the controller's wait times in seconds are written (wait times that are
 * not numbers: -1, nothing written). delete_font deletes the fonts by their
 * names (not their files). */
#define SL_FONT_TEXT_CAPACITY 32768
SCREENLINK_API void* create_font(void);
SCREENLINK_API void* create_font_tls(void);
SCREENLINK_API void add_font(void* fonts, void* records, const char* path, const char* name,
                             TLSInfo* tls);
SCREENLINK_API void delete_add_font(void* fonts, const char* name);
SCREENLINK_API void delete_create_font(void* fonts);
SCREENLINK_API void delete_font_tls(void* records);
SCREENLINK_API int query_font(const char* ip, unsigned short port, const char* user,
                              const char* password, char* systemFonts, char* otherFonts);
SCREENLINK_API int install_font(const char* ip, unsigned short port, const char* user,
                                const char* password, void* fonts, void* records, int* minWait,
                                int* maxWait);
SCREENLINK_API int delete_font(const char* ip, unsigned short port, const char* user,
                               const char* password, void* fonts);

/* Relays. A sensor list holds the host's sensor settings for a relay
 * binding, one record per add_manage_sensor in the order of the calls (never
 * merged); floats are sent as "%.9g" texts ("nan", "inf" with their signs),
 * never with a decimal comma. delete_add_sensor changes nothing (kept for
 * hosts that call it); delete_create_sensor ignores null.
 * set_relay_switch binds the list's sensors (any non-zero `bind`; a null
 * list returns -1) or, with bind 0, unbinds every sensor (the list and
 * updatetime are not read and may be null / anything). */
SCREENLINK_API void* create_manage_sensor(void);
SCREENLINK_API void add_manage_sensor(void* list, int unitType, int decimal,
                                      float unitCoefficient, float correction,
                                      const char* threshMode, int threshValue,
                                      const char* sensorAddress, const char* sequence,
                                      int relayType, int relaySwitch);
SCREENLINK_API void delete_add_sensor(void* list, long unused);
SCREENLINK_API void delete_create_sensor(void* list);
SCREENLINK_API int set_relay_switch(const char* ip, unsigned short port, const char* user,
                                    const char* password, int bind, int updatetime, void* list);
SCREENLINK_API int set_relay_switch_dwhand(void* handle, int bind, int updatetime, void* list);
/* Ties the screen's power to the relay at `relayAddress`. */
SCREENLINK_API int set_screenonoff_switch(const char* ip, unsigned short port, const char* user,
                                          const char* password, const char* relayAddress,
                                          int relayType, int relaySwitch);
SCREENLINK_API int set_screenonoff_switch_dwhand(void* handle, const char* relayAddress,
                                                 int relayType, int relaySwitch);
/* @peripherals-end */

/* @queries */
/* Queries and accounts. Text outputs hold SL_TEXT_CAPACITY bytes, NUL
 * included, unless a function names another capacity. */

/* Reads the controller's settings into *out. Only on 0 is *out written, all
 * 1090 bytes at once; on any failure it is left exactly as it was. The one-
 * shot form leaves servermode empty; the handle form asks for it too. */
SCREENLINK_API int get_screen_parameters(const char* ip, unsigned short port, const char* user,
                                         const char* password, ScreenParameters* out);
SCREENLINK_API int get_screen_parameters_dwhand(void* handle, ScreenParameters* out);

/*
 * Reads the controller's running state: screen on/off, brightness, brightness
 * mode, volume, screen lock, program lock, output type, player mode, its clock
 * text, name, custom screen status, language and position text. Setting words
 * become numbers (-1 when missing or not a setting word); brightness and
 * volume are -1 when the controller did not send a decimal number. Every read
 * is sent and every output written whatever the reads returned (a failed
 * read's outputs become -1 and empty texts); only a refused login (one-shot
 * form) writes nothing. The one-shot form takes the program lock and the
 * player mode from the properties, the handle form from the player state.
 * Position text: "longitude: <lon>latitude: <lat>" (one-shot form) or
 * "longitude: <lon>/latitude: <lat>" (handle form). Returns the first failed
 * read's code, 0 when every read succeeded.
 */
SCREENLINK_API int get_screen_status(const char* ip, unsigned short port, const char* user,
                                     const char* password, int* onoff, int* brightness,
                                     int* brightnessMode, int* volume, int* screenLock,
                                     int* programLock, int* outputType, int* playerMode,
                                     char* clock, char* name, char* customStatus,
                                     char* language, char* position);
SCREENLINK_API int get_screen_status_dwhand(void* handle, int* onoff, int* brightness,
                                            int* brightnessMode, int* volume, int* screenLock,
                                            int* programLock, int* outputType, int* playerMode,
                                            char* clock, char* name, char* customStatus,
                                            char* language, char* position);

/* The controller's disks, their names joined with "," (the empty text when it
 * has none or the read failed; written whenever the login succeeded). */
SCREENLINK_API int get_screen_disk_list(const char* ip, unsigned short port, const char* user,
                                        const char* password, char* disks);
SCREENLINK_API int get_screen_disk_list_dwhand(void* handle, char* disks);
/* The storage medium in use; written only on 0. */
SCREENLINK_API int get_screen_cur_disk(const char* ip, unsigned short port, const char* user,
                                       const char* password, char* medium);
SCREENLINK_API int get_screen_cur_disk_dwhand(void* handle, char* medium);
/* Total, free and used bytes of the storage medium `medium`, in full 64 bits;
 * the three are written together, only on 0. A reply whose three sizes are
 * not all decimal numbers of 0 or more returns -1 and writes nothing. */
SCREENLINK_API int get_screen_disk_info(const char* ip, unsigned short port, const char* user,
                                        const char* password, const char* medium,
                                        long long* total, long long* freeSize,
                                        long long* used);
SCREENLINK_API int get_screen_disk_info_dwhand(void* handle, const char* medium,
                                               long long* total, long long* freeSize,
                                               long long* used);
/* Firmware, player and FPGA versions; written only on 0. */
SCREENLINK_API int get_firmware_version(const char* ip, unsigned short port, const char* user,
                                        const char* password, char* firmware, char* player,
                                        char* fpga);
SCREENLINK_API int get_firmware_version_dwhand(void* handle, char* firmware, char* player,
                                               char* fpga);
/* The access point's state as a setting word's number (-1 when unknown);
 * written also after a failed read. */
SCREENLINK_API int get_ap_wifi_status(const char* ip, unsigned short port, const char* user,
                                      const char* password, int* status);
SCREENLINK_API int get_ap_wifi_status_dwhand(void* handle, int* status);
/* What a host needs before it composes a program: width, height, fold type
 * (0 when the controller gives none) and controller type. Written also after
 * a failed read; a value that is not a decimal number of its type is 0. */
SCREENLINK_API int get_screen_send_program_info(const char* ip, unsigned short port,
                                                const char* user, const char* password,
                                                int* width, int* height, int* foldType,
                                                unsigned short* controllerType);
SCREENLINK_API int get_screen_send_program_info_dwhand(void* handle, int* width, int* height,
                                                       int* foldType,
                                                       unsigned short* controllerType);
/* The barcode / the MAC address; written also after a failed read (then
 * the empty text). */
SCREENLINK_API int get_barcode(const char* ip, unsigned short port, const char* user,
                               const char* password, char* barcode);
SCREENLINK_API int get_barcode_dwhand(void* handle, char* barcode);
SCREENLINK_API int get_screen_mac(const char* ip, unsigned short port, const char* user,
                                  const char* password, char* mac);
SCREENLINK_API int get_screen_mac_dwhand(void* handle, char* mac);

/* Changes the login password to `newPassword`. mode 2: the one-shot form logs
 * in with the plain form and the new password is sent as typed; any other
 * mode: the SHA-1 challenge login, and the new password is sent as its SHA-1
 * digest. A refused login sends no change. */
SCREENLINK_API int change_password(const char* ip, unsigned short port, const char* user,
                                   const char* password, const char* newPassword, int mode);
SCREENLINK_API int change_password_dwhand(void* handle, const char* newPassword, int mode);
/* Restores the factory password of the account that logs in (one-shot form)
 * or of the account `user` (handle form). */
SCREENLINK_API int reset_password(const char* ip, unsigned short port, const char* user,
                                  const char* password);
SCREENLINK_API int reset_password_dwhand(void* handle, const char* user);
/* Checks that the controller is the expected one: 100 when its pid differs
 * from `pid` (compared without regard to case), else 101 when its controller
 * type differs from `type` (or is not a number), else 0. A failed property
 * read returns its own code and compares nothing. */
SCREENLINK_API int check_screen_info(const char* ip, unsigned short port, const char* user,
                                     const char* password, const char* pid,
                                     unsigned short type);
SCREENLINK_API int check_screen_info_dwhand(void* handle, const char* pid, unsigned short type);
/* @queries-end */

/* Clock correction. check_time sets the controller's clock to the host's
 * time in UTC ("YYYY-MM-DD hh:mm:ss", "isutc" "yes"); check_time_str to the
 * text `datetime` as given, as UTC unless `utc` is 0. A refused correction
 * is sent once more at once; the second answer is the result. On port 5080
 * the login sends the password after the verification code, unhashed (such
 * controllers take no other). */
SCREENLINK_API int check_time(const char* ip, unsigned short port, const char* user,
                              const char* password);
SCREENLINK_API int check_time_dwhand(void* handle);
SCREENLINK_API int check_time_str(const char* ip, unsigned short port, const char* user,
                                  const char* password, const char* datetime, int utc);
/* @clock-end */

/* ---- Discovery --------------------------------------------------------- */
/* @discovery */

/* Controller search by UDP broadcast on every link: every interface that is
 * up and running (an interface that is down or has no carrier is none) and
 * holds a local IPv4 address other than 127.0.0.1 (requests to
 * 255.255.255.255 port 10001, replies on local port 10000). Each network of
 * a link gets one copy of the request, from its first address, however many
 * addresses it has in it; networks of one link that overlap (a /31 inside a
 * /28) are two, each with its copy, as a controller answers a sender of its
 * own network only. A copy leaves by its link's interface and from that
 * address, whatever the host's routes, so the controllers of every link
 * hear it. Each reply is one record, also one sent to a broadcast address,
 * except that one controller is one record on a link however many copies
 * it answers and from whichever of its addresses (a shadow address): its
 * replies are one controller's when their barcode, pid and MAC address
 * agree, or, without a MAC address, their barcode, pid and sender address
 * (the host's own controller: barcode and pid). Each record's local_ip and
 * local_net name the link its reply came in on (the interface it arrived
 * by, also when two links hold the same address): the local address it was
 * sent to, or else the link's address in the sender's network, or else its
 * first. What came in
 * before the request went out (a late reply to an earlier search) is no
 * reply to it and is dropped unread.
 * The search listens for at most 1.5 s, reading each reply included, and
 * takes at most 30 replies per local address, counted on the link they came
 * in on (a link of two addresses takes 60): replies past a link's share are
 * lost, and the search ends early once every link has its share. So `out`
 * must have room for 30 records per local address; *count receives the
 * number written.
 * Returns 0 (also when no controller answers, or the host has no address:
 * then at once, *count 0), -1 on a local failure (the host's interfaces
 * cannot be listed, with a log line; no socket; or the request could not be
 * sent on any link: at once), or, when no controller answered but a peer
 * refused the search, the first refusal's error code; on any failure
 * *count is 0 and nothing is written to `out`. A datagram that is no reply
 * to the search (not JSON, not UTF-8, nested too deep, another function's
 * reply or refusal, a success naming no function, one repeating a member
 * the library reads, the request itself sent back), and a refusal of the
 * search (one peer's answer, not the search's), is skipped, costs no share,
 * and the search goes on with the others; the skipped ones are counted, and
 * logged in one line per search and link (the first one's sender and
 * reason in it). Of each reply
 * only what a record holds is kept. out[0] holds the controller whose reply
 * came last. The log lines of the search and of every UDP call below are
 * queued for standard output, never written on the calling thread: a
 * reader of standard output that stalls holds up no search or call, and no
 * search returns later than its window and one reply's reading.
 * UDP replies carry no proof of who sent them: every datagram that reads as
 * an answer to the request is taken as a controller's, here and for every
 * command below. */
SCREENLINK_API int search_card(ControllerData* out, int* count);

/* The split search: create_radio() makes a handle, search_cardSend() sends
 * the request (on every link, as search_card does; -1 when a socket cannot be
 * made or the request could not be sent on any link), search_cardRecv()
 * collects the replies (as search_card does: at most 1.5 s from its start,
 * at most 30 per local address; at once when there is nothing to collect: no
 * address, a failed send, or a receive already done) into `out` in the order
 * they came, and destroy_radio() releases the handle (NULL is ignored).
 * search_cardRecv skips a datagram that is no reply to the search and a
 * refusal (as search_card does), returns the first refusal's code when no
 * controller answered but a peer refused, and leaves `out` and *count
 * unchanged on failure. */
SCREENLINK_API void* create_radio(void);
SCREENLINK_API int search_cardSend(void* handle);
SCREENLINK_API int search_cardRecv(void* handle, ControllerData* out, int* count);
SCREENLINK_API void destroy_radio(void* handle);

/* @provisioning */
/*
 * Network provisioning over UDP broadcast, without a login: each function
 * names its controller by barcode and pid (as a search reports them; either
 * may be empty, not both: a request that would name no controller is not
 * sent and returns -1). restart_app_udp, get_ssid_list, disconnect_wifi,
 * query_wifi_status and get_udp_stamp with refresh name it by pid alone: they
 * need the pid (an empty one returns -1 and sends nothing). Each request
 * leaves once by every network of every link, as a search does. On a host
 * of several links, or of several networks on one link, each of these calls
 * (get_udp_stamp aside) first searches for its controller (one search
 * window, 1.5 s), asking each controller its barcode, pid and MAC address:
 * the answers that name its barcode or its pid are one controller when
 * their barcode, pid and MAC address agree on one link, whatever address
 * each came from (a shadow address), or when they also agree in their
 * sender address, on whatever link (one controller heard on two links of
 * one LAN is one; two that share a barcode, a pid and an address, each
 * behind its own link, are two by their MAC addresses; without a MAC
 * address, answers from two addresses are two). When they are more than one
 * controller, or none answers, the call returns -1 before anything is
 * sent, with a log line naming them; when they are one, every request of
 * the call leaves once, by the link its first answer came in on and from
 * the local address it was sent to, and only a datagram from that
 * controller's address, coming in on that link, answers it: a reply from
 * any other sender is skipped and counted in the request's log line. A
 * call whose host interfaces cannot be listed returns -1 with a log line.
 * Results: 0, 256 when no controller answered where an answer is needed,
 * -1 a local failure (among them a
 * request that could not be sent on any link, for want of an address or
 * because it is larger than one datagram: at once, without waiting), or the
 * controller's error code (a refusal gives its code whether it names the
 * function or not). A datagram that is no answer to the request (not JSON,
 * not UTF-8, another function's reply or refusal, a success naming no
 * function, one repeating a member the library reads, the request itself
 * sent back) is skipped, and the call waits on for its answer until its own
 * timeout, however many such datagrams come; the skipped ones are counted
 * and logged in one line per request. Every request carries the UDP stamp
 * (set_udp_stamp); each reply renews its code, except a code so long that a
 * signed request carrying it would not fit in one datagram: the stamp then
 * keeps the code it had. Only a reply changes the code: a call that gets
 * none leaves it as it is, also when another thread renewed it meanwhile.
 * Text outputs hold SL_TEXT_CAPACITY bytes, NUL included, unless a function
 * names another capacity.
 *
 * The address and MAC settings: when the setting is accepted the network
 * restart follows and its result is returned; the restart's wait times
 * (seconds) reach *minWait and *maxWait, each only when the controller
 * reported it as a decimal number. The restart is addressed by pid; given
 * only a barcode, by the pid that the search replies give for it (those of
 * the call's first search when it makes one), whatever
 * their "ip": when no reply names the barcode the result is 256, when replies
 * name different pids for it -1, when the search fails its code, and then no
 * restart is sent. When the setting is refused, it is sent again in the older
 * form (MAC addresses: first once more after 300 ms), a restart follows an
 * accepted retry, and the first refusal's code is returned.
 */
SCREENLINK_API int set_screen_ip(const char* barcode, const char* pid, const char* ip,
                                 const char* mask, const char* gateway, const char* dns,
                                 int* minWait, int* maxWait);
SCREENLINK_API int set_screen_wifi_ip(const char* barcode, const char* pid, const char* ip,
                                      const char* mask, const char* gateway, const char* dns,
                                      int* minWait, int* maxWait);
SCREENLINK_API int set_screen_auto_ip(const char* barcode, const char* pid, int* minWait,
                                      int* maxWait);
SCREENLINK_API int set_screen_auto_wifi_ip(const char* barcode, const char* pid, int* minWait,
                                           int* maxWait);
SCREENLINK_API int set_screen_mac(const char* barcode, const char* pid, const char* mac,
                                  int* minWait, int* maxWait);
/* set_screen_wifi_mac: see the C++ section below. */
/* The shadow network address; nothing is restarted. */
SCREENLINK_API int set_screen_shadow_net_ip(const char* barcode, const char* pid,
                                            const char* ip, const char* mask);
/* Restarts the controller's network (addressed by pid alone; an empty pid
 * returns -1). A controller that restarts without answering gives 0. */
SCREENLINK_API int restart_app_udp(const char* barcode, const char* pid, int* minWait,
                                   int* maxWait);
/* The static wired address in the session of a net_login handle, by HTTP;
 * a refused setting is sent once more at once. */
SCREENLINK_API int set_screen_ip_dwhand(void* handle, const char* ip, const char* mask,
                                        const char* gateway, const char* dns, int* minWait,
                                        int* maxWait);
/* The host's fingerprint and signature for every later UDP request. A null
 * text changes neither. The stamp is read and written under one lock
 * inside the library: host threads may set and use it at once, and no
 * request carries half of one stamp and half of another. */
SCREENLINK_API void set_udp_stamp(const char* fingerprint, const char* signature);
/* Copies the stamp's current code into `out`. With refresh not 0 it first
 * pings the controller and takes its reply's code (a silent controller, or a
 * code too long to sign with, leaves the code it had); the result is then
 * the ping's. */
SCREENLINK_API int get_udp_stamp(const char* barcode, const char* pid, char* out, int refresh);

/* Server modes: 0 off, 1 server, 2 cloud, 3 vnk proxy, 4 server with TLS,
 * 5 cloud with TLS. The address setters send nothing for mode 0 (result 0)
 * and for a mode outside 0 to 5 (result -1). */
SCREENLINK_API int set_screen_server(const char* barcode, const char* pid, const char* address,
                                     unsigned short port, int mode);
SCREENLINK_API int set_screen_server_dwhand(void* handle, const char* address,
                                            unsigned short port, int mode);
SCREENLINK_API int enable_screen_server(const char* barcode, const char* pid, int mode);
/* Any mode outside 1 to 5 switches the server mode off. */
SCREENLINK_API int enable_screen_server_dwhand(void* handle, int mode);
SCREENLINK_API int set_screen_server_info_dwhand(void* handle, const char* address,
                                                 const char* port);
/* Written only on 0; any failed read returns 2010. */
SCREENLINK_API int get_screen_server_info_dwhand(void* handle, char* address, char* port);
/* The installation address (the controller's name); a refused setting is
 * sent once more and the first refusal's code returned. */
SCREENLINK_API int set_screen_install_address(const char* barcode, const char* pid,
                                              const char* address);
SCREENLINK_API int set_web_user_id(const char* barcode, const char* pid, const char* userId);
/* The controller's opaque "qf" parameter. get_qf_param writes it (at most
 * SL_QF_PARAM_CAPACITY bytes, NUL included) only on 0; any failed read
 * returns 2010. */
#define SL_QF_PARAM_CAPACITY 1024
SCREENLINK_API int set_qf_param(void* handle, const char* value);
SCREENLINK_API int get_qf_param(void* handle, char* out);

/* Wi-Fi. get_ssid_list writes, only on 0, each network as its properties
 * "name:value," in name order followed by ";" (at most SL_SSID_LIST_CAPACITY
 * bytes, NUL included). query_wifi_status writes the status text, also after
 * a failure (then ""). connect_wifi writes the reported wait times on 0 (each
 * only when reported as a decimal number) and 0 into both on any other
 * result (a null argument: nothing, as everywhere). */
#define SL_SSID_LIST_CAPACITY 4096
SCREENLINK_API int get_ssid_list(const char* barcode, const char* pid, char* out);
SCREENLINK_API int set_ap_property(const char* barcode, const char* pid, const char* ssid,
                                   const char* password, const char* ip);
SCREENLINK_API int connect_wifi(const char* barcode, const char* pid, const char* ssid,
                                const char* psk, int* minWait, int* maxWait);
SCREENLINK_API int disconnect_wifi(const char* barcode, const char* pid);
SCREENLINK_API int query_wifi_status(const char* barcode, const char* pid, char* out);

/* Simplified wrappers. */

/* One controller of SearchCards: the ip and barcode fields of its search
 * record. 37 bytes, packed. */
#pragma pack(push, 1)
typedef struct ControllerBrief {
    char ip[20];
    char barcode[17];
} ControllerBrief;
#pragma pack(pop)
SL_STATIC_ASSERT(sizeof(ControllerBrief) == 37, "ControllerBrief is 37 bytes");

/* The most entries SearchCards writes: size the array by it. */
#define SL_SEARCH_CARDS_MAX 128
/* Searches and writes one entry per controller found, the controller whose
 * reply came last first; returns the number written (at most
 * SL_SEARCH_CARDS_MAX), or -1 with nothing written when the search fails
 * (whatever its code: an error reply's code or 256 would read as a count). */
SCREENLINK_API int SearchCards(ControllerBrief* out);
/* Searches and copies the ip, subnet mask and gateway fields (20 bytes each:
 * the outputs must hold 20) and the address mode (1 static, 0 DHCP, -1 other)
 * of the controller with this barcode; 0 also when none has it (outputs then
 * untouched), else the search's failure code. */
SCREENLINK_API int get_netinfo(char* ip, const char* barcode, char* mask, char* gateway,
                               int* mode);
/* set_screen_ip / set_screen_auto_ip by barcode alone (no DNS server); the
 * wait times are dropped. */
SCREENLINK_API int set_static_ip(const char* barcode, const char* ip, const char* mask,
                                 const char* gateway);
SCREENLINK_API int set_auto_ip(const char* barcode);
/* Values of get_screen_parameters, written only on 0. `name` receives the
 * whole 128-byte field. */
SCREENLINK_API int get_screeninfo(const char* ip, unsigned short port, const char* user,
                                  const char* password, int* width, int* height, char* name,
                                  unsigned short* type);
SCREENLINK_API int get_screen_volumn(const char* ip, unsigned short port, const char* user,
                                     const char* password, int* volume);
/* The low 16 bits of the brightness (-1 reads as 65535). */
SCREENLINK_API int get_screen_brightness(const char* ip, unsigned short port, const char* user,
                                         const char* password, unsigned short* brightness);
/* The screen on/off state of get_screen_status (1 on, 0 off, -1 unknown),
 * written whenever the login succeeded; its result. */
SCREENLINK_API int get_screen_onoff(const char* ip, unsigned short port, const char* user,
                                    const char* password, int* onoff);
/* @provisioning-end */

/* ---- Relay ------------------------------------------------------------- */
/* @relay */

/* A TCP relay for controllers set to connect out to a server. Each card
 * connects to the relay's card port; the relay opens a channel port for it
 * and bridges one client at a time on that port to the card (a newer client
 * replaces the current one). The relay listens on all local IPv4 addresses
 * (cards and clients reach it over IPv4).
 * A card whose bytes stay unacknowledged for about 25 seconds counts as
 * gone, as an idle card that stops answering does; in proxy mode a card
 * that dials in again replaces its earlier channel. The relay identifies
 * each card through its channel: a card whose identification fails (its
 * login refused, its answers running past 64 KiB, or not identified within
 * 8 seconds of connecting, however it answers) is closed and not listed,
 * and takes no slot; a card dials again.
 *
 * A client receives only the card's answers to its own requests: the relay
 * follows the controller's HTTP on the card's connection (where each
 * request and each answer ends), and what the relay held for a client that
 * left or was replaced (queued, or not yet read from the card) is dropped.
 * What a client sent before it left, reset or was replaced reaches the card
 * whole, before any byte of the next client; then the card's answer to it
 * is awaited (and dropped), and only then is the next client served, on the
 * same card connection (a replaced client that stays connected has said
 * all at once when nothing of a request of it is missing, else once it has
 * sent nothing for a second, longer than a lost segment takes to be sent
 * again). Its bytes keep coming while they move on towards the card (also
 * while a slow card reads them); once none has moved for a second, the
 * rest is dropped (and logged), never mixed with the next client's. When
 * the card then holds part of that client's request, or has not answered
 * it within five seconds of its departure, or the exchange cannot be
 * followed (bytes that are not HTTP/1.x with a length or chunks), the relay
 * ends the card's connection (logged with the reason; the card dials again
 * and is listed anew, in native mode under a new channel port) and closes
 * the clients waiting on it, which get no answer and can tell. So a card
 * never receives a request cut short followed by another client's bytes,
 * no client reads an answer to another, and a client waits for the one
 * before it at most five seconds from its arrival. (Of a burst of clients,
 * each replacing the one before, the relay holds eight that way; one more
 * is closed at once, its bytes dropped and logged.) A client that shuts
 * down its sending side after its request still receives the answer. What
 * a card sent before it closed or reset its connection still reaches the
 * current client, for as long as that client keeps reading it. While a
 * card is being identified, clients that dial its channel port wait; they
 * are served once it is identified. Only the relay's own identification
 * reaches the card meanwhile: another local process that dials the
 * loopback port the identification uses is closed at once, unanswered.
 *
 * What the relay assumes of a card: that it speaks HTTP/1.x on its
 * connection, answering each request once and in order, each answer's end
 * told by its framing (a Content-Length, chunks, or no body at all for a
 * HEAD request, a 204 or a 304; interim 1xx answers before it). Every byte
 * a card sends is judged so before any of it reaches a client. A card that
 * sends bytes no request owes (a second answer, a body after an answer that
 * has none or past its length, anything after a chunked body's end,
 * anything nobody asked for), or, where an answer is due, a first line that
 * is no HTTP/1.x status line, has its connection ended at once, logged with
 * the reason ("[channel] card closed: ..."; it dials again): the current
 * client still receives its answer as far as it came before, and no client
 * receives a byte of what broke it or of anything after. An answer the
 * relay cannot follow to its end still reaches the client that asked,
 * whole, with whatever the card sends after it, and the card's connection
 * is ended once that client has left ("[channel] card closed: the exchange
 * of a client that left cannot be followed."), so no other client reads a
 * byte of it: one whose end only the card's close tells (no length, no
 * chunks), a switch of protocol, or an answer due whose status line was
 * read but a later line was not (a header line with a blank before its
 * colon, or folded onto the one before; a field name with a character no
 * token holds; a Content-Length repeated with different values; a chunk
 * size, chunk end or trailer line out of form; a line past 8 KiB, a head
 * or a last chunk's lines past 64 KiB). Bytes are told apart by their order
 * alone: what a card sends after the next client's request has reached it,
 * and reads as an answer, is taken as that request's answer.
 *
 * Anyone can dial the card port, so connections not yet identified share
 * the slots: those from one source address hold at most a quarter of them
 * (a newer one from that address is closed at once). Each connection has
 * 2 seconds from its arrival to answer its identification's login (its
 * grace). When every slot is taken, a new connection takes the place of a
 * silent one (one that has not answered its identification's login): the
 * oldest of the source address that holds the most silent connections;
 * with none silent, of one whose identification has stalled (not done 2
 * seconds after its card answered the login): the oldest of the source
 * address that holds the most stalled ones. It may take a place that is
 * past its grace, or where that evens the holdings out (the address it is
 * made from still holds at least as many connections not yet identified as
 * the new connection's once it is in). A new connection from an address
 * that failed lately (one of its connections was closed without being
 * identified, its place taken included, within the last 8 seconds) takes
 * only a place that is both. So no mix of addresses keeps a card out for
 * long: peers that were closed or replaced and dial again take nobody's
 * place, while a card from elsewhere takes the place of one that had its
 * time (with every free slot held by silent peers, one from each of as
 * many addresses, a card dialling once a second is taken within about
 * three seconds, and listed once it is identified). With no place to take,
 * the new connection is closed. Identified cards keep their slots for
 * good, however many share an address. A card that answered its login
 * keeps its place for the 2 seconds its identification may take after
 * that; one within its grace loses it only to a new connection from an
 * address that has not failed lately, where that evens the holdings out.
 *
 * The relay logs each card it takes; dials it refuses (every slot taken,
 * an address's share reached) are summed up, at most one line a second for
 * each reason, with the number of cards closed for it.
 *
 * The most cards connected at once; one beyond it, when every slot holds an
 * identified card, is closed at once (and logged). Size Get_CardList's
 * buffer for this many records. */
#define SL_RELAY_MAX_CARDS 256

/* Native mode: listens for cards on `port` (0..65535) on a thread of its own,
 * identifies each card through its channel and lists it (Get_CardList).
 * Returns the relay's handle, which Stop_Server takes and releases; NULL when
 * the port is out of range, cannot be bound, or a relay already runs. */
SCREENLINK_API void* Start_Native_Server(int port);
/* Stops the relay (native or proxy mode) and releases a native handle. NULL
 * is accepted (proxy mode, or after a failed start). Returns once the accept
 * loop and every card's channel have ended, so the host may exit right
 * after it (it waits a few seconds at most; a channel still ending then is
 * logged and left to end on its own). A start right after it starts afresh:
 * nothing of the stopped relay goes on. */
SCREENLINK_API void Stop_Server(void* handle);
/* Proxy mode from "proxy.xml" in the current folder (card port, log
 * destination, relay address, and the fixed channel port of each card's
 * barcode). Runs on the calling thread until Stop_Server is called from
 * another; returns 0, at once when the file cannot be read or names no card
 * port. */
SCREENLINK_API int Start_Proxy(void);
/* The channel port of the first listed card (lowest port first) whose pid
 * is `pid` (byte for byte), or -1. Get_Port_Barcode does the same lookup (it
 * too compares the pid). NULL gives -1. */
SCREENLINK_API int Get_Port_Pid(const char* pid);
SCREENLINK_API int Get_Port_Barcode(const char* text);

#ifdef __cplusplus
} /* extern "C" */

/* Functions exported under C++ (mangled) names. */
/* @cplusplus */

/* Stops an inserted list (one-shot form, then the handle form taking the
 * handle of net_login as it returns it). Results as for the functions above. */
SCREENLINK_API int stop_play_insert_list(char* ip, unsigned short port, char* user, char* password);
SCREENLINK_API int stop_play_insert_list_dwhand(unsigned long handle);
/* Records the host's signing record `info` for the media file whose content
 * MD5 is `md5`; the transfer sends it when it places that file (not in the
 * one-shot insert-list form). The record and its texts stay the host's and
 * must live until the transfer ends; a second call for one MD5 replaces the
 * first. A null playlist, md5 or record is ignored. */
SCREENLINK_API void add_tls_md5(unsigned long playlist, char* md5, TLSInfo* info);
/* @peripherals-cpp */
/* Asks the controller for the state of its sensor 271 at address 0x3000 and
 * returns only the status (one-shot form). */
SCREENLINK_API int get_gensor_state(char* ip, unsigned short port, char* user, char* password);
/* @peripherals-cpp-end */
/* @relay-cpp */
/* Relay (C++ names). Set_server sets the address at which the host reaches
 * the relay (default "127.0.0.1"): transfers to a controller at exactly this
 * address take the relay upload path, and requests whose URL holds it carry
 * it as "Host:" (an IPv6 address in brackets there). It is checked as a
 * controller's address is (Addresses, above), and so is the "serverip" of
 * "proxy.xml": a text refused there is logged with its reason, and the
 * relay address stays what it was. NULL is ignored.
 * Get_CardList stores the number of listed cards in *count and copies their
 * records (558 bytes each, lowest channel port first) to `records`, which
 * must hold SL_RELAY_MAX_CARDS records. With `records` NULL only *count is
 * written; a NULL count writes nothing. */
SCREENLINK_API void Set_server(char* ip);
SCREENLINK_API void Get_CardList(unsigned char* records, int* count);
/* @relay-cpp-end */
/* @provisioning-cplusplus */
#include <string>
/* The MAC address of the controller's Wi-Fi, as set_screen_mac. */
SCREENLINK_API int set_screen_wifi_mac(char* barcode, char* pid, char* mac, int* minWait,
                                       int* maxWait);
/* The UDP stamp: the host's fingerprint and signature (set_udp_stamp) and
 * the code of the last controller reply. Exported under their plain names
 * (C linkage), though they are C++ texts.
 * The library's own references bind to its own definitions, so a host's
 * globals of the same names (a C host's `int code;`, say) are never touched.
 * A C++ host reads these objects through this header where its compiler
 * reaches them through the global offset table: with GCC 12 or later on
 * x86-64 (this header asks it to), and in any position-independent
 * executable (the default of Debian's compilers) on 32-bit ARM or with
 * clang. A host that would copy them into itself instead (no PIE on 32-bit
 * ARM; no PIE with clang, or GCC before 12, on x86-64) fails to link on
 * x86-64 and, on 32-bit ARM, links with a warning ("copy reloc against
 * protected") to a copy that does not follow the library's: such a host uses
 * set_udp_stamp and get_udp_stamp. The library's lock does not cover direct
 * reads and writes of these objects. */
#if defined(SCREENLINK_BUILDING)
#define SCREENLINK_DATA __attribute__((visibility("protected")))
#elif defined(__has_attribute)
#if __has_attribute(nodirect_extern_access)
#define SCREENLINK_DATA __attribute__((nodirect_extern_access))
#endif
#endif
#ifndef SCREENLINK_DATA
#define SCREENLINK_DATA
#endif
extern "C" {
extern SCREENLINK_DATA std::string fingerprint;
extern SCREENLINK_DATA std::string sign;
extern SCREENLINK_DATA std::string code;
}
/* @provisioning-cplusplus-end */
#endif

#endif /* SCREENLINK_H */
