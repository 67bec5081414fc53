// A user's own folders on Windows: the DLL traces beside the program, so there is no per-user
// trace folder to find or make, and folders keep no owners in the form the check needs.
#include "platform/platform.h"

namespace korvex::platform {

bool UserHomeDir(uint32_t, std::string&) { return false; }

bool CreatePrivateFolders(const std::string&, const std::string&) { return false; }

}  // namespace korvex::platform
