// Placing one local file on the controller inside an upload switch of its
// own, for the administrative operations that send one file (logo, firmware,
// plain files, certificates). Internal to admin/.
#pragma once

#include <string>

#include "protocol/QZPostFunc.h"

struct TLSInfo;

namespace sl {

// Switches uploads on, places the file through sl::upload_and_place and
// switches them off again (only when the switch-on succeeded; also when the
// placement throws). 0 when the file is in place (placed now, or held
// already under that name) and uploads are off again, else the code of the
// switch-on, of the placement or of a switch-off that still failed (the
// caller then goes no further: uploads may be left on).
int place_one_file(QZPostFunc& s, const std::string& ip, const std::string& local,
                   const std::string& remote, const std::string& uploadId, TLSInfo* tls);

}  // namespace sl
