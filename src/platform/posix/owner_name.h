// How the library's refusal texts name the owner of a file or directory.
#pragma once

#include <string>

namespace lodera::platform {

// "ann (uid 1001)", or "uid 1001" for a uid without an account.
std::string OwnerName(unsigned uid);

}  // namespace lodera::platform
