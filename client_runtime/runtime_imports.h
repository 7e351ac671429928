// Declarations of the diagnostics the runtime calls, until their own header
// is in the tree.
#pragma once

bool kavro_diagnostics_initialized();
int kavro_init_diagnostics(int flags);
int kavro_finish_diagnostics();
void kavro_set_signal_exit_code(int code);
void kavro_set_aborted_by_client();
int kavro_diagnostics_init(int flags, const char* stdout_base, const char* stderr_base);
