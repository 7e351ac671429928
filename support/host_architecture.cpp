/*
 * Asks the kernel through uname for the machine name and sorts such names by exact spelling, so
 * the empty text of a failed uname counts as not x86.
 */
#include "support/host_architecture.h"

#include <sys/utsname.h>

std::string host_architecture() {
    struct utsname names;
    if (uname(&names) != 0) return std::string();
    return names.machine;
}

bool is_x86_architecture(const std::string& architecture) {
    if (architecture == "x86_64" || architecture == "amd64") return true;
    // i386, i486, i586, i686
    return architecture.size() == 4 && architecture[0] == 'i' && architecture[1] >= '3' && architecture[1] <= '6' &&
           architecture.compare(2, 2, "86") == 0;
}
