// Where the trace goes when no setting places it. A development build (and the Windows DLL)
// keeps the folder beside the host program; an installed build never writes beside /usr/bin,
// where every program's trace of every user would meet in one folder only root may make, but in
// a folder of the user's own.
#include <string>

#include "config/settings.h"
#include "platform/platform.h"

namespace korvex::config {

namespace {

bool Absolute(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace

bool InstalledTrace() { return KORVEX_INSTALLED_TRACE != 0; }

// The user database's home first: the library runs inside any program, and under sudo or a
// set-user-id program $HOME may still be the calling user's, whose folders are not this user's
// to write in. $HOME serves only a user the database does not know (a container's bare uid).
UserTraceFolder ChooseUserTraceFolder(uint32_t uid, const std::string& home, const char* xdgStateHome,
                                      const char* homeEnv) {
  if (uid == 0) return {"/var/log", "korvex"};
  // The base directory rules: a relative XDG_STATE_HOME is to be ignored.
  if (Absolute(xdgStateHome)) return {xdgStateHome, "korvex/log"};
  if (!home.empty() && home[0] == '/') return {home, ".local/state/korvex/log"};
  if (Absolute(homeEnv)) return {homeEnv, ".local/state/korvex/log"};
  return {};
}

bool TraceFolderInForce(const Settings& settings, std::string& folder, std::string& problem) {
  problem.clear();
  folder = TraceFolder(settings);
  if (!folder.empty() || !InstalledTrace()) return true;
  uint32_t uid = 0;
  if (!platform::CurrentUserId(uid)) {
    problem = "no trace folder: this system names no user";
    return false;
  }
  std::string home, xdg, homeEnv;
  (void)platform::UserHomeDir(uid, home);
  const bool hasXdg = platform::GetEnv("XDG_STATE_HOME", xdg);
  const bool hasHome = platform::GetEnv("HOME", homeEnv);
  const UserTraceFolder place =
      ChooseUserTraceFolder(uid, home, hasXdg ? xdg.c_str() : nullptr, hasHome ? homeEnv.c_str() : nullptr);
  if (place.base.empty()) {
    problem = "no trace folder: user " + std::to_string(uid) + " has no home folder";
    return false;
  }
  if (!platform::CreatePrivateFolders(place.base, place.below)) {
    problem = "no trace folder: " + place.Path() +
              " cannot be made safely (each folder must be a real folder of this user's or root's that "
              "nobody else may write to)";
    return false;
  }
  folder = place.Path();
  return true;
}

}  // namespace korvex::config
