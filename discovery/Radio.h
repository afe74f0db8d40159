// A search split in two calls: SendtoInfo opens a search's sockets on port
// 10000 (one per local address and one on the wildcard, sl::UdpSockets) and
// sends the request, once per network of each link; RecvfromInfo
// collects the answers that queued meanwhile and those that come until its
// deadline, and closes the sockets. The handle of create_radio.
#pragma once

#include <string>
#include <vector>

#include "discovery/Broadcast.h"
#include "protocol/JsonParse.h"

class Radio {
public:
    Radio(const std::string& ip, unsigned short port);
    ~Radio() = default;  // the socket list closes whatever is still open
    Radio(const Radio&) = delete;
    Radio& operator=(const Radio&) = delete;

    // Fills this radio's local address list (with each address's link).
    // 0; -1 (logged, the list left empty) when the system cannot list its
    // interfaces.
    int GetIpList();
    // Releases any open socket, re-reads the local addresses and opens a
    // search's sockets on local port 10000. 0, or -1 when the interfaces
    // cannot be listed or a socket cannot be made.
    int radio_init();
    // radio_init, then the request from every socket to the destination.
    // -1 (sockets closed again) when there are local addresses and not one
    // copy could be sent.
    int SendtoInfo(const std::string& request);
    // Collects as a search does (sl::UdpSockets::collect: the shares and the
    // deadline of this timeout, counted from this call), handing every
    // datagram to `judge`, then closes the sockets. Returns at once when no
    // send left sockets open (none made, a failed send, or a collection
    // already done). Always 0.
    int RecvfromInfo(int timeout, const sl::Judge& judge);
    // The same, every datagram taken as it is: records with "data",
    // "local_ip" and "local_net" (where each belongs).
    int RecvfromInfo(FieldMapList& replies, int timeout);
    // Closes whatever sockets the last send opened (nothing to collect).
    void CloseSockets() noexcept { sockets_.close_all(); }

private:
    std::string ip_;
    unsigned short port_;
    sl::UdpSockets sockets_;
    std::vector<sl::LocalAddress> addresses_;
};
