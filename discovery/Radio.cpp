#include "discovery/Radio.h"

Radio::Radio(const std::string& ip, unsigned short port) : ip_(ip), port_(port) {}

int Radio::GetIpList() {
    return ::GetIpList(ips_, interfaces_);
}

int Radio::radio_init() {
    sockets_.close_all();
    ips_.clear();
    interfaces_.clear();
    GetIpList();
    return sockets_.open(ips_.size(), sl::kSearchLocalPort) ? 0 : -1;
}

int Radio::SendtoInfo(const std::string& request) {
    const int rc = radio_init();
    if (rc != 0) return rc;
    sockets_.send_all(ip_, port_, request);
    return 0;
}

int Radio::RecvfromInfo(FieldMapList& replies, int timeout) {
    std::vector<sl::UdpDatagram> datagrams;
    // After a collection the socket list is empty, so a second collection
    // without a new send only waits out its rounds.
    sockets_.collect(sl::collect_rounds(timeout), datagrams);
    sockets_.close_all();
    sl::append_records(datagrams, ips_, interfaces_, false, replies);
    return 0;
}
