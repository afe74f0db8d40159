// "proxy.xml": the proxy relay's card port, log destination, relay address
// and the fixed channel port of each card's barcode.
//
// The file is read with the XML reader's default options on purpose (stored
// files rely on it): texts are taken as they stand, blanks included;
// integers may have blanks around their digits; comments and an element's
// attributes become child nodes of their own, so a comment or an attribute
// inside "device" is an entry without "barcode", which is a reading fault.
#include <fstream>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "protocol/Address.h"
#include "protocol/HttpClient.h"
#include "relay/Relay.h"

namespace sl {
namespace {

using boost::property_tree::ptree;

const char* const kConfigFile = "proxy.xml";

int read_port(const ptree& node, const char* path) {
    const int port = node.get<int>(path);
    if (port < 0 || port > 65535)
        throw std::runtime_error(std::string(path) + ": port " + std::to_string(port) +
                                 " is outside 0 to 65535");
    return port;
}

}  // namespace

bool parse_proxy_config(std::istream& in, ProxyConfig& config, std::string* error) {
    try {
        ptree tree;
        boost::property_tree::read_xml(in, tree);
        if (tree.get_child_optional("config.log")) {
            config.log = tree.get<int>("config.log");
            config.has_log = true;
        }
        if (auto ip = tree.get_optional<std::string>("config.serverip")) {
            config.serverip = *ip;
            config.has_serverip = true;
        }
        config.serverport = tree.get_child_optional("config.serverport")
                                ? read_port(tree, "config.serverport")
                                : 0;
        if (auto device = tree.get_child_optional("config.device")) {
            for (const auto& entry : *device) {
                std::string barcode = entry.second.get<std::string>("barcode");
                const int port = read_port(entry.second, "port");
                config.devices.emplace_back(std::move(barcode), port);
            }
        }
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

int find_config_port(std::istream& in, const std::string& barcode, std::string* error) {
    try {
        ptree tree;
        boost::property_tree::read_xml(in, tree);
        if (auto device = tree.get_child_optional("config.device")) {
            for (const auto& entry : *device) {
                if (entry.second.get<std::string>("barcode") == barcode)
                    return read_port(entry.second, "port");
            }
        }
        return -1;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return -1;
    }
}

bool set_relay_address(const std::string& where, const std::string& address) {
    std::string host, why;
    if (!url_host(address, host, &why)) {
        output(refused_address(where, address, why) + "; the relay address stays \"" + g_sServiceIp + "\"");
        return false;
    }
    g_sServiceIp = address;
    return true;
}

}  // namespace sl

int Read_Config() {
    std::string error;
    sl::ProxyConfig config;
    bool good = false;
    {
        std::ifstream in(sl::kConfigFile);
        if (!in)
            error = std::string(sl::kConfigFile) + ": cannot open file";
        else
            good = sl::parse_proxy_config(in, config, &error);
    }
    // What was read before a fault still applies.
    if (config.has_log) g_iWriteFile = config.log;
    if (config.has_serverip) sl::set_relay_address(std::string(sl::kConfigFile) + " serverip", config.serverip);
    if (!good) {
        output(error);
        return -1;
    }
    return config.serverport;
}

int Get_Config_Port(const std::string& barcode) {
    std::string error;
    int port = -1;
    {
        std::ifstream in(sl::kConfigFile);
        if (!in) {
            error = std::string(sl::kConfigFile) + ": cannot open file";
        } else {
            port = sl::find_config_port(in, barcode, &error);
        }
    }
    if (!error.empty()) output(error);
    return port;
}
