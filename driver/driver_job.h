// What one run of the program works on: the machine and the client it talks
// to, the job's configuration, the client's init data and the driver's own
// state. Every phase takes it whole; the small steps inside a phase take only
// the parts they use.
#pragma once

#include "client_runtime/app_init_data.h"
#include "driver/client_link.h"
#include "driver/driver_state.h"
#include "machine/machine.h"

struct DRIVER_JOB {
    DRIVER_JOB(MACHINE& m, CLIENT_LINK& c) : machine(m), client(c) {}

    MACHINE& machine;
    CLIENT_LINK& client;
    MACHINE_CONFIG config;   // the job file's options and the names chosen for it
    APP_INIT_DATA aid;
    DRIVER_STATE state;
};
