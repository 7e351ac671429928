// Short English texts of the status codes (support/error_codes.h), for log lines.
#pragma once

// The text of a status code. A code without a text of its own gives
// "Error <code>", formatted into one static 128-byte buffer that the next call
// with an unknown code overwrites (also from another thread): copy it at once
// when that matters. Known codes return constant texts.
const char* kavro_error_text(int code);
