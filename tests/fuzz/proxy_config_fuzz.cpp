// The relay's configuration file "proxy.xml", read by both of its readers:
// the whole-file reading of Start_Proxy and the port lookup for one card's
// barcode. Whatever the text, every port either reader keeps lies in
// 0..65535, a failed reading names its reason, and on a file that reads
// whole the lookup gives the first entry's port for each barcode it holds.
#include "fuzz_check.h"

#include <sstream>

#include "relay/Relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    sl::ProxyConfig config;
    std::string error;
    std::istringstream in(text);
    const bool whole = sl::parse_proxy_config(in, config, &error);
    FUZZ_CHECK(whole || !error.empty());
    FUZZ_CHECK(config.serverport >= 0 && config.serverport <= 65535);
    for (const auto& device : config.devices) FUZZ_CHECK(device.second >= 0 && device.second <= 65535);

    // The lookup, for each barcode the file holds and for one it does not.
    std::vector<std::string> barcodes;
    for (const auto& device : config.devices) barcodes.push_back(device.first);
    barcodes.push_back("\x01 no such card");
    for (const std::string& barcode : barcodes) {
        std::istringstream again(text);
        std::string lookupError;
        const int port = sl::find_config_port(again, barcode, &lookupError);
        FUZZ_CHECK(port == -1 || (port >= 0 && port <= 65535));
        if (!whole) continue;
        int first = -1;
        for (const auto& device : config.devices)
            if (device.first == barcode) {
                first = device.second;
                break;
            }
        FUZZ_CHECK(port == first);
        FUZZ_CHECK(lookupError.empty());
    }
    return 0;
}
