#pragma once

#include <QtGlobal>
#include <cstdio>
#include <unistd.h>
#include <vector>

// Playback is never tested on the machine's own sound system: a test that plays runs itself
// again under script (ui/with-pulse.sh), whose private server it then finds through
// BLOBINSERTS_PULSE_PID. Returns once under that server; false when the restart failed.
inline bool underPrivateSoundServer(const char* script, int argc, char** argv) {
    if (qEnvironmentVariableIsSet("BLOBINSERTS_PULSE_PID")) return true;
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) return false;
    std::vector<char*> args = {const_cast<char*>("bash"), const_cast<char*>(script), self};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    execvp("bash", args.data());
    std::perror("bash");
    return false;
}
