// A search split in two calls: SendtoInfo opens one socket per local address
// on port 10000 and sends the request, each copy by its address's own link;
// RecvfromInfo collects the answers that queued meanwhile and closes the
// sockets. The handle of create_radio.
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
    // Always 0.
    int GetIpList();
    // Releases any open socket, re-reads the local addresses and opens one
    // socket per address on local port 10000. 0, or -1 when a socket cannot
    // be made.
    int radio_init();
    // radio_init, then the request from every socket to the destination.
    // -1 (sockets closed again) when there are local addresses and not one
    // copy could be sent.
    int SendtoInfo(const std::string& request);
    // Collects for timeout x 10 rounds into records with "data", "local_ip"
    // and "local_net" (the link each came in on), then closes the sockets.
    // Always 0.
    int RecvfromInfo(FieldMapList& replies, int timeout);
    // Closes whatever sockets the last send opened (nothing to collect).
    void CloseSockets() noexcept { sockets_.close_all(); }

private:
    std::string ip_;
    unsigned short port_;
    sl::UdpSockets sockets_;
    std::vector<sl::LocalAddress> addresses_;
};
