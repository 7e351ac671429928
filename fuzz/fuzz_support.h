// Helpers shared by the fuzz targets: the input as text or as a FILE, a
// scratch slot directory, and a clock whose sleeps cost nothing.
//
// Every target defines LLVMFuzzerTestOneInput and calls fuzz_setup() first.
// Built with libFuzzer the targets explore; built without it they link
// replay_main.cpp and run their seed corpus once (a CTest case each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Once per process: installs the instant clock and enters a fresh scratch
// directory (removed at exit), so file-reading parsers find their files in
// the working directory as they do in a slot. So give a target absolute
// paths for its corpus and artifacts.
void fuzz_setup();

// The input as a text; NUL bytes are kept (callers that need a C string use
// c_str(), which ends at the first one).
std::string fuzz_text(const uint8_t* data, size_t size);

// A read-only FILE over the input (an empty input gives an empty stream).
// The caller closes it.
FILE* fuzz_memory_file(const uint8_t* data, size_t size);

// Writes the bytes to `name` in the working directory, replacing it.
void fuzz_write_file(const char* name, const uint8_t* data, size_t size);

// Takes the first byte of the input as a choice (0 when empty) and drops it.
uint8_t fuzz_take_byte(const uint8_t*& data, size_t& size);

// Stops the run with a message when a property of the code under test fails,
// so libFuzzer records the input as a crash.
void fuzz_require(bool condition, const char* what);

// As fuzz_require for two texts that must be equal; the message shows where
// they first differ.
void fuzz_require_equal(const std::string& a, const std::string& b, const char* what);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
