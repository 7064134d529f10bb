#pragma once
// Lower-case hex MD5 of some bytes, computed by the core's own digest (for catalogue rows and
// link records of the fake proxy).
#include <string>

namespace tavix::teste {

std::string md5_de(const std::string& bytes);

}  // namespace tavix::teste
