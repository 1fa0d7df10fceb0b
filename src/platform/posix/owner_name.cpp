/*
 * Asks the account database for a uid's name, falling back to the bare number.
 */
#include "platform/posix/owner_name.h"

#include <pwd.h>

#include <vector>

namespace lodera::platform {

std::string OwnerName(unsigned uid) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid can return 0 with found null; an entry too big for the buffer gives ERANGE, not
  // a retry.
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr) {
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

}  // namespace lodera::platform
