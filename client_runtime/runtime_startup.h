// Starting the runtime: diagnostics, the slot lock, the init data, the
// client's segment (or standalone mode), the timer thread and the 0.1 s
// interval timer that drives the worker tick.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "client_runtime/runtime_options.h"

// Initialises diagnostics (default flags) unless done already, then starts
// with kavro_init_preset(). 0 or a status code.
int kavro_init();

// Starts with kavro_init_forked_preset(): the calling process becomes a
// supervisor that never returns (unless start-up fails); the child returns 0.
int kavro_init_forked();

// Starts with the given options; 0 or a status code. A missing client (no or
// bad init data, no segment) is not a failure: the runtime runs standalone.
// A slot lock held by another process is retried once after 35 s, then the
// process leaves through kavro_temporary_exit(600, "Waiting to acquire lock").
int kavro_init_options(const RUNTIME_OPTIONS& options);

// (Re)reads "init_data.xml" into kavro_app_init_data. 0; -108 when it is
// missing or cannot be opened (the record is then cleared, with
// checkpoint_period 300); otherwise the parse status.
int kavro_parse_init_data_file();

// True when there is no usable client.
bool kavro_is_standalone();

// Starts the timer thread (SIGALRM blocked; a stack of
// timer_thread_stack_size(platform_stack_minimum()) bytes) and records the
// calling thread as the worker. 0 or pthread_create's error.
int start_timer_thread();

// The timer thread's stack: 32768 bytes, or the platform's least stack size
// when that is larger (aarch64 needs 131072). `platform_minimum` 0 or less
// means unknown.
size_t timer_thread_stack_size(long platform_minimum);

// The least stack a thread may have here: sysconf(_SC_THREAD_STACK_MIN)
// where it answers, else PTHREAD_STACK_MIN.
long platform_stack_minimum();

// Gives `attributes` a stack of `size` bytes. A size the platform refuses is
// logged (the thread then gets the default stack) and its error returned.
int set_timer_stack_size(pthread_attr_t& attributes, size_t size);
