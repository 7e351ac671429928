#include "client_runtime/app_init_data.h"

APP_INIT_DATA kavro_app_init_data;

// Plain assignment, so aid must already be constructed; its old preferences text is freed and it
// receives its own copy, which later changes to the global do not affect. No lock is taken here.
int kavro_get_init_data(APP_INIT_DATA& aid) {
    aid = kavro_app_init_data;
    return 0;
}
