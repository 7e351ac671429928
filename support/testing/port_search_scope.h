// A host without a free TCP port, for the life of the scope: every port
// search of the machines fails as a failing bind does (-180), and is counted.
#pragma once

#include <vector>

#include "support/error_codes.h"
#include "support/network.h"

class NO_FREE_PORT_SCOPE {
public:
    NO_FREE_PORT_SCOPE() : previous_(set_free_port_search(&none)) { searches() = 0; }
    ~NO_FREE_PORT_SCOPE() { set_free_port_search(previous_); }
    NO_FREE_PORT_SCOPE(const NO_FREE_PORT_SCOPE&) = delete;
    NO_FREE_PORT_SCOPE& operator=(const NO_FREE_PORT_SCOPE&) = delete;

    // The searches made since the scope began.
    static int& searches() {
        static int count = 0;
        return count;
    }

private:
    static int none(bool, int&, const std::vector<int>&) {
        ++searches();
        return ERR_BIND;
    }
    FREE_PORT_SEARCH previous_;
};
