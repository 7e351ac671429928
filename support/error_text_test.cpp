/*
 * Pins the texts that log lines show for status codes and for the various state numbers. The
 * tables pair an input with its exact text, while the fallback "Error <code>" is checked both for
 * its wording and for the single buffer behind it. A sweep over the negative codes also fixes
 * which of them have no text, so adding or dropping a text means updating the list of gaps.
 */
#include "support/error_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/error_codes.h"
#include "support/state_names.h"

namespace {

TEST(ErrorText, KnownCodes) {
    struct CASE {
        int code;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {ERR_XML_PARSE, "unexpected XML tag or syntax"},
        {HTTP_STATUS_NOT_FOUND, "HTTP file not found"},
        {504, "HTTP gateway timeout"},
        {-100, "select() failed"},
        {ERR_FOPEN, "fopen() failed"},
        {ERR_FGETS, "gets()/fgets() failedj"},
        {ERR_NOT_FOUND, "not found"},
        {-225, "file name is empty or has '..'"},
        {ERR_PIPE, "pipe() failed"},
    };
    // EXPECT_STREQ compares characters; EXPECT_EQ on two char pointers would compare addresses.
    for (const CASE& c : cases) EXPECT_STREQ(kavro_error_text(c.code), c.text) << c.code;
}

TEST(ErrorText, UnknownCodesShareTheFallbackBuffer) {
    for (int code : {ERR_STATFS, -1, 1, -135, -234, -238, 200}) {
        // The std::string copies the text at once, before the next unknown code overwrites the
        // buffer.
        EXPECT_EQ(std::string(kavro_error_text(code)), "Error " + std::to_string(code));
    }
    const char* first = kavro_error_text(-1);
    // Compares addresses, not texts: both calls must return the same static buffer, which by now
    // reads "Error -2".
    EXPECT_EQ(first, kavro_error_text(-2));
}

TEST(ErrorText, EveryCodeInTheRangeHasATextOrTheFallback) {
    // The gaps of the table are exactly these.
    const int gaps[] = {-135, -141, -142, -177, -188, -207, -214, -215, -219,
                        -220, -221, -228, -233, -234, -236};
    for (int code = -100; code >= -237; code--) {
        bool is_gap = false;
        for (int g : gaps) is_gap |= g == code;
        std::string text = kavro_error_text(code);
        // Works in both directions: a listed gap that gains a text fails, and so does an unlisted
        // code that falls back. For -135 both sides are true, for -100 both are false.
        EXPECT_EQ(text == "Error " + std::to_string(code), is_gap) << code;
    }
}

TEST(StateNames, TextsAndFallbacks) {
    // The lookups share one signature, so a function pointer in each row lets one loop serve them
    // all. Their fallbacks differ in wording and case, which is why each row spells its own out.
    struct CASE {
        const char* (*name)(int);
        int value;
        const char* text;
    } cases[] = {
        {network_status_text, 3, "reference site lookup pending"},
        {network_status_text, 4, "unknown"},
        {contact_reason_text, 7, "Requested by project"},
        {contact_reason_text, 0, "Unknown reason"},
        {suspend_reason_text, 1, "on batteries"},
        {suspend_reason_text, 2048, "network transfer limit exceeded"},
        {suspend_reason_text, 4100, "GUI not active"},
        {suspend_reason_text, 3, "unknown reason"},   // a combination has no text
        {suspend_reason_text, 64, "unknown reason"},
        {run_mode_text, 2, "according to prefs"},
        {run_mode_text, 0, "unknown"},
        {battery_state_text, 4, "overheated"},
        {battery_state_text, 5, "unknown"},
        {result_state_text, 7, "upload failed"},
        {result_state_text, -1, "unknown"},
        {scheduler_state_text, 2, "scheduled"},
        {scheduler_state_text, 3, "unknown"},
        {task_state_text, 10, "COPY_PENDING"},
        {task_state_text, 11, "Unknown"},
        {progress_state_text, 4, "retired"},
        {progress_state_text, 5, "unknown"},
    };
    for (const CASE& c : cases) EXPECT_STREQ(c.name(c.value), c.text) << c.value;
}

}  // namespace
