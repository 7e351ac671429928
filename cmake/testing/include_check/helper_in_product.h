// Product code may not include test helpers, even of an allowed module.
#include "support/testing/fake_clock.h"
