// kavro-client: a stand-in for the platform's client, for tests and demos.
// See testbed/client/README.md.
#include <signal.h>

#include <cstdio>
#include <string>

#include "testbed/client/client_options.h"
#include "testbed/client/client_session.h"

namespace {

void on_stop_signal(int) { request_client_stop(); }

}  // namespace

int main(int argc, char** argv) {
    CLIENT_OPTIONS options;
    std::string error;
    bool help = false;
    if (!parse_client_options(argc, argv, options, error, help)) {
        fprintf(stderr, "kavro-client: %s\n%s", error.c_str(), client_usage());
        // Distinct from the 0 and 1 that run_client_session returns, so a caller can tell a bad
        // command line from a failed setup.
        return 2;
    }
    if (help) {
        fputs(client_usage(), stdout);
        return 0;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // The flags are zero, so SA_RESTART is off and a signal can interrupt a blocking call.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
    // Otherwise writing to a pipe whose reader has gone would end the process.
    signal(SIGPIPE, SIG_IGN);
    return run_client_session(options);
}
