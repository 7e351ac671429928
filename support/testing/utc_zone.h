// Pins the local time zone to UTC for the life of the scope, so tests of
// local-time formatting give the same text on every host; the old TZ (or its
// absence) is restored when the scope ends.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <string>

class UTC_ZONE {
public:
    UTC_ZONE() {
        const char* tz = getenv("TZ");
        had_ = tz != nullptr;
        if (had_) saved_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UTC_ZONE() {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    UTC_ZONE(const UTC_ZONE&) = delete;
    UTC_ZONE& operator=(const UTC_ZONE&) = delete;

private:
    bool had_;
    std::string saved_;
};
